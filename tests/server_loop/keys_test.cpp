// The operator's keys: the cancel keys, the byte counts, the stop with and without the
// question, and the order of the stop.
#include "server/keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "console/ticks.h"
#include "console/conio.h"
#include "console/key_check.h"
#include "console/timer.h"
#include "loop_fixture.h"
#include "net/pd.h"
#include "pc/bios_clock.h"
#include "pc/key_buffer.h"
#include "pc/screen.h"
#include "pc/std_output.h"
#include "pc/vectors.h"
#include "server/main_loop.h"
#include "server/ports.h"
#include "server/shared_state.h"
#include "server/stop.h"

namespace {

// Key words as the BIOS gives them: the scan code in the high byte and the character in the low
// byte, which is 0 for function keys.
constexpr uint16_t F1 = 0x3B00, F2 = 0x3C00, F3 = 0x3D00, F9 = 0x4300, F10 = 0x4400;

// Output as written, also on its way to the screen.
std::string written;
// The byte counts and the question are wiped from row 15 before handle_key() returns, so the
// screen alone could not show that they were there. The copy in `written` keeps them.
void record(const char* text, std::size_t n) {
    written.append(text, n);
    screen_write_text(text, n);
}

// The blanks written over row 15 to clear it: 49 is exactly the length of the question, and 63
// follows the byte counts.
const std::string BLANKS_49(49, ' ');
const std::string BLANKS_63(63, ' ');
const char QUESTION[] = "There are still running jobs. Terminate  (y/n) ? ";

}  // namespace

class Keys : public loop_fixture {
  protected:
    void SetUp() override {
        loop_fixture::SetUp();
        ASSERT_EQ(start(), START_RUNNING);
        // The first pass and whatever the start writes come before the recording begins, so
        // `written` holds only what the test itself causes.
        main_loop_pass();
        written.clear();
        out_set_sink(record);
    }
    void TearDown() override {
        con_attach_screen();
        loop_fixture::TearDown();
    }
    // Calls handle_key() directly, so no other work of the main loop runs between the key and the
    // checks. A failed push returns from this helper only.
    static void press(uint16_t key) {
        ASSERT_TRUE(pc_kbd_push(key));
        handle_key();
        EXPECT_EQ(kbd_peek(), 0) << "the key was not taken";
    }
};

TEST_F(Keys, CancelKeyOnAnEmptyPortSendsAFormFeedAndStartsTheCountdown) {
    const uint16_t keys[3] = {F1, F2, F3};
    for (int p = 0; p < 3; ++p) {
        press(keys[p]);
        EXPECT_EQ(printer[p]->printed, (std::vector<uint8_t>{12})) << "lpt" << p + 1;
        EXPECT_EQ(reset_countdown[p], 5);
        // Ports whose key has not been pressed yet must still be at 0; the earlier ones keep the 5
        // from their own round. The printed byte 12 is the form feed.
        for (int q = p + 1; q < 3; ++q) EXPECT_EQ(reset_countdown[q], 0);
    }
}

TEST_F(Keys, CancelKeyOnABusyPrinterLosesTheFormFeedButStillCountsDown) {
    printer[0]->status = STATUS_BUSY;
    // Starting from 2 shows that the key sets the countdown to 5 afresh and neither keeps nor adds
    // to the old value.
    reset_countdown[0] = 2;
    press(F1);
    EXPECT_TRUE(printer[0]->printed.empty());
    EXPECT_EQ(reset_countdown[0], 5);
}

TEST_F(Keys, CancelKeyDropsOnlyTheJobNowPrinting) {
    // While the printer is busy nothing leaves the queue, so the frames of both stations are still
    // waiting when the key arrives.
    printer[1]->status = STATUS_BUSY;
    send_print(STATION_A, 1, 1, std::vector<uint8_t>(100, 'A'));
    send_print(STATION_A, 1, 2, std::vector<uint8_t>(100, 'A'));
    passes(2);
    // A falls silent; B takes the port over while A's data still waits.
    pc_clock_advance(600);
    snapshot(100);
    passes(1);
    send_print(STATION_B, 1, 7, std::vector<uint8_t>(80, 'B'));
    send_print(STATION_B, 1, 8, std::vector<uint8_t>(80, 'b'));
    passes(2);
    ASSERT_EQ(port_table[1].buffered, 4);

    printer[1]->status = STATUS_READY;
    // The key goes into the keyboard buffer and not through press(), so the main loop has to fetch
    // it between its printing steps.
    ASSERT_TRUE(pc_kbd_push(F2));
    passes(10);
    // One form feed and then B's 160 bytes: nothing of A's 200 may be printed, and all the buffers
    // must come back to the free list.
    std::vector<uint8_t> expect{12};
    expect.insert(expect.end(), 80, 'B');
    expect.insert(expect.end(), 80, 'b');
    EXPECT_EQ(printer[1]->printed, expect);
    EXPECT_EQ(port_table[1].buffered, 0);
    EXPECT_EQ(free_count, POOL_BUFFERS);
}

TEST_F(Keys, OtherKeyWordsAreTakenAndIgnored) {
    // The queued job makes a mistake visible. If one of these words passed for F10, the question
    // would appear in `written`; with an empty queue the stop would be requested without any
    // output.
    send_print(STATION_A, 0, 1, std::vector<uint8_t>(10, 'x'));
    printer[0]->status = STATUS_BUSY;
    passes(1);
    written.clear();
    const uint16_t others[] = {
        0x5D00,  // Shift-F10
        0x6700,  // Ctrl-F10
        0x7100,  // Alt-F10
        0x6800,  // Alt-F1
        0x5400,  // Shift-F1
        0x3B31,  // F1's scan code with a character
        0x4400 | 'D', 0x1579, 0x1559, 0x0000 | 'q',
    };
    for (uint16_t k : others) {
        press(k);
        EXPECT_TRUE(written.empty()) << std::hex << k;
        for (int p = 0; p < 3; ++p) EXPECT_EQ(reset_countdown[p], 0) << std::hex << k;
    }
    EXPECT_EQ(port_table[0].buffered, 1);
}

TEST_F(Keys, F9ShowsTheByteCountsForTwoSecondsThenClearsTheLine) {
    port_table[0].bytes_in = 70000;
    port_table[2].bytes_in = 4294967295u;
    uint32_t before = clock_ticks();
    press(F9);
    EXPECT_EQ(written, "  Bytes received   HP: 70000     NEC: 0     STAR: 4294967295" + BLANKS_63);
    // The BIOS clock runs at about 18.2 ticks a second, so 36 ticks are very nearly two seconds.
    EXPECT_EQ(ticks_since(before, clock_ticks()), 36);
    EXPECT_EQ(loop_fixture::screen_text(15), std::string(80, ' '));
}

TEST_F(Keys, F9NearMidnightStillWaitsTheFull36Ticks) {
    // Five ticks are left before the count starts again at 0, so the full wait ends at 36 - 5 =
    // 31. A plain comparison of tick values would go wrong across this point.
    pc_clock_set(TICKS_PER_DAY - 5);
    press(F9);
    EXPECT_EQ(clock_ticks(), 31u);
}

TEST_F(Keys, F9ShowsPortsWithoutANameAsDashes) {
    // SetUp has already started a server, so its driver handle is released and the fixture rebuilt
    // before the second start. The qualified calls bypass Keys::SetUp, so the sink and `written`
    // must be set again here.
    release_type(driver_handle);
    loop_fixture::TearDown();
    loop_fixture::SetUp();
    // Two ways to have no name: `nul` for the first port and a missing argument for the third.
    ASSERT_EQ(start({"nul", "hp"}), START_RUNNING);
    out_set_sink(record);
    written.clear();
    press(F9);
    EXPECT_EQ(written, "  Bytes received   ---: 0     HP: 0     ---: 0" + BLANKS_63);
}

// The key only asks for the stop; the end itself is the program's (stop_test.cpp).
TEST_F(Keys, F10WithNothingQueuedAsksForTheStopAtOnce) {
    // An empty frame reserves the port but leaves no buffer queued. That separates the two
    // conditions: the question depends on queued data, not on a reservation.
    send_print(STATION_A, 0, 1, {});  // a reservation, but nothing stays queued
    passes(3);
    ASSERT_EQ(port_table[0].active, 1);
    ASSERT_EQ(port_table[0].buffered, 0);
    written.clear();
    press(F10);
    EXPECT_TRUE(server_stop_requested());
    EXPECT_EQ(written, "") << "no question";
    EXPECT_EQ(pc_get_vector(TIMER_TICK_VECTOR), timer_tick) << "torn down inside the key";
    EXPECT_EQ(driver.count(PD_RELEASE_TYPE), 0);
}

// The pair holds the answer's key word, 0 for no key at all, and whether the stop must follow.
class StopQuestion : public Keys,
                     public ::testing::WithParamInterface<std::pair<uint16_t, bool>> {};

TEST_P(StopQuestion, AsksWhileDataIsQueuedAndStopsOnlyOnYes) {
    printer[2]->status = STATUS_BUSY;
    send_print(STATION_A, 2, 1, std::vector<uint8_t>(10, 'x'));
    passes(1);
    ASSERT_EQ(port_table[2].buffered, 1);
    auto [answer, stops] = GetParam();
    // handle_key() waits for the answer itself, so both keys must be in the buffer before it is
    // called. The copy in the capture is needed because C++17 lambdas cannot capture a structured
    // binding directly.
    auto ask = [answer = answer] {
        ASSERT_TRUE(pc_kbd_push(F10));
        if (answer) {
            ASSERT_TRUE(pc_kbd_push(answer));
        }
        handle_key();
        // Holds for refused answers too: a wrong key is used up as the answer and must not act
        // later as a key of its own.
        EXPECT_EQ(kbd_peek(), 0) << "a key was left waiting";
    };
    uint32_t before = clock_ticks();
    written.clear();
    ask();
    EXPECT_EQ(server_stop_requested(), stops);
    EXPECT_EQ(written, QUESTION + BLANKS_49);
    EXPECT_EQ(loop_fixture::screen_text(15), std::string(80, ' '));
    EXPECT_EQ(pc_get_vector(TIMER_TICK_VECTOR), timer_tick) << "torn down inside the key";
    EXPECT_EQ(driver.count(PD_RELEASE_TYPE), 0);
    // With no key the question lasts the full 36 ticks and then counts as a no.
    if (!answer) {
        EXPECT_EQ(ticks_since(before, clock_ticks()), 36) << "waited for an answer";
    }
}

// Yes is compared as a whole word: 0x1579 is scan code 0x15 with the character 0x79, while 0x2C79
// has the same character and still means no.
INSTANTIATE_TEST_SUITE_P(Answers, StopQuestion,
                         ::testing::Values(std::pair<uint16_t, bool>{0x1579, true},   // y
                                           std::pair<uint16_t, bool>{0x1559, true},   // Y
                                           std::pair<uint16_t, bool>{0x316E, false},  // n
                                           std::pair<uint16_t, bool>{0x2C79,
                                                                     false},  // y, other scan code
                                           std::pair<uint16_t, bool>{0x4400, false},  // F10 again
                                           std::pair<uint16_t, bool>{0, false}));     // no answer
