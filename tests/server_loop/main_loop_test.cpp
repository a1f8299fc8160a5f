// The start-up order and its failures, and the main loop's pass: load meter, status
// words, job feeding, the once-a-second block and when the loop may sleep.
#include "server/main_loop.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "console/ticks.h"
#include "console/timer.h"
#include "loop_fixture.h"
#include "lpt/lpt.h"
#include "net/pkt_buffer.h"
#include "pc/bios_clock.h"
#include "pc/screen.h"
#include "pc/std_output.h"
#include "pc/vectors.h"
#include "platform/attention.h"
#include "platform/sleep.h"
#include "platform/tick_source.h"
#include "printers/printer.h"
#include "proto/frame.h"
#include "server/later.h"
#include "server/ports.h"
#include "server/shared_state.h"
#include "server/status_screen.h"

namespace {

// The sink is a plain function with no argument for state, so the text gathers here, and a test
// that reads it clears it first.
std::string captured;
void capture(const char* text, std::size_t n) {
    captured.append(text, n);
}

// The pattern repeats after 26 bytes, counting on from first: with 'a', byte 25 is 'z' and byte 26
// is 'a' again. Blocks with different first values differ at each position.
std::vector<uint8_t> bytes(std::size_t n, uint8_t first = 'a') {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i % 26);
    return v;
}

}  // namespace

using StartUp = loop_fixture;

TEST_F(StartUp, WithoutADriverSaysSoAndDoesNothingElse) {
    driver.vectors.clear();
    captured.clear();
    out_set_sink(capture);
    EXPECT_EQ(start(), EXIT_NO_DRIVER);
    // Taken out before the text is checked, so that nothing printed later lands in captured. The
    // EXPECT above does not leave the test when it fails, so this line is still reached.
    out_set_sink(nullptr);
    EXPECT_EQ(captured, "No network driver available.\nLoad with lanwake.");
    EXPECT_EQ(queue_count(&free_list), 0) << "the pool was filled";
    EXPECT_EQ(driver.count(PD_ACCESS_TYPE), 0);
    EXPECT_EQ(pc_get_vector(TIMER_TICK_VECTOR), pc_default_handler);
}

TEST_F(StartUp, ShowsTheFixedValuesAndHooksTheTimer) {
    ASSERT_EQ(start(), START_RUNNING);
    EXPECT_EQ(screen_text(3, 3, 13), "Handle    : 1");
    EXPECT_EQ(screen_text(3, 26, 12), "Load : XXX %");
    EXPECT_EQ(screen_text(3, 43, 34), "Server address : 02:00:00:00:00:01");
    EXPECT_EQ(screen_text(2, 16, 3), " 30");
    EXPECT_EQ(screen_text(2, 23, 13), "Buffers :  30");
    // The ports' rows lie two apart, port p at row 7 + 2 * p, so these are the buffered counts of
    // ports 0, 1 and 2, right-aligned in three columns.
    for (int row : {7, 9, 11}) EXPECT_EQ(screen_text(row, 73, 3), "  0") << "row " << row;
    EXPECT_EQ(screen_text(9, 10, 3), "NEC");
    EXPECT_EQ(free_count, 30);
    EXPECT_EQ(port_quota, 10);
    EXPECT_EQ(driver.type_bytes, (std::vector<uint8_t>{0x80, 0x86}));
    EXPECT_EQ(pc_get_vector(TIMER_TICK_VECTOR), timer_tick);
    EXPECT_NE(lpt_status_port[0], 0);
}

TEST_F(StartUp, RefusedRegistrationPrintsTheErrorAfterLpt3AndHooksNothing) {
    const uint8_t type[2] = {0x80, 0x86};
    // The fake driver now counts the type as taken, so the start-up gets as far as access_type and
    // is refused there.
    driver.hold_type(type);
    EXPECT_EQ(start(), EXIT_REFUSED);
    // The "on " in columns 20 to 22 is the status word of the third port's row, and the error
    // begins in the very next column. The ports are thus already set up when the registration is
    // refused.
    EXPECT_EQ(screen_text(11, 20, 21), "on Error : type_inuse");
    EXPECT_EQ(pc_get_vector(TIMER_TICK_VECTOR), pc_default_handler);
    EXPECT_EQ(started.failure, start_failure::refused);
    EXPECT_STREQ(started.driver.call, "access_type");
    EXPECT_EQ(started.driver.code, TYPE_INUSE);
}

TEST_F(StartUp, UnreadableInterfaceTypeEndsTheStartUpWithItsCode) {
    driver.fail(PD_DRIVER_INFO, NO_INTERFACE);
    EXPECT_EQ(start(), EXIT_NO_INTERFACE);
    EXPECT_EQ(started.failure, start_failure::no_interface);
    EXPECT_STREQ(started.driver.call, "driver_info");
    EXPECT_EQ(started.driver.code, NO_INTERFACE);
    EXPECT_EQ(screen_text(15, 1, 20), "Error : no_interface");
    // The interface type is asked for before the ports are set up and before the registration, so
    // a failure here leaves the port rows blank and makes no access_type call.
    EXPECT_EQ(screen_text(7, 10, 3), "   ") << "the ports were set up";
    EXPECT_EQ(driver.count(PD_ACCESS_TYPE), 0);
    EXPECT_EQ(pc_get_vector(TIMER_TICK_VECTOR), pc_default_handler);
}

// The load itself is rounded down, not the idle share: 999 of 1000 leaves 0.1 percent, shown as 0,
// while rounding 99.9 down to 99 first would give 1. A last count above the mark, 30 against 10,
// gives 0 instead of going negative, and a last count of 0 gives 100.
TEST(LoadPercent, SharesOfTheIdleMark) {
    struct {
        uint16_t max, last, load;
    } cases[] = {
        {1000, 250, 75}, {1000, 1000, 0}, {1000, 999, 0},  {20000, 1, 99},
        {65535, 1, 99},  {10, 30, 0},     {20000, 0, 100},
    };
    for (auto c : cases) {
        EXPECT_EQ(load_percent(c.max, c.last), c.load) << c.max << " " << c.last;
    }
}

using MainLoop = loop_fixture;

TEST_F(MainLoop, LearnsTheIdleMarkOnlyWhileNoPortIsBusy) {
    ASSERT_EQ(start(), START_RUNNING);
    passes(1);
    snapshot(20000);
    passes(1);
    EXPECT_EQ(loops_max, 20000);
    // The pass sets the snapshot back to 0 once it has used it; a value above 0 is what tells the
    // loop that a second has gone by.
    EXPECT_EQ(loops_last_second.load(), 0);

    printer[0]->status = STATUS_BUSY;
    send_print(STATION_A, 0, 1, bytes(100));
    passes(1);
    snapshot(5000);  // counts the busy port
    passes(1);
    // 30000 is above the mark of 20000 and would replace it if the port were not counted as busy.
    // The 5000 before it could not show this, being lower than the mark.
    snapshot(30000);
    passes(1);
    EXPECT_EQ(loops_max, 20000) << "learnt while a port had data queued";
}

// A snapshot of 0 looks the same as no snapshot, so a tick that found the count at 0 would make
// the loop skip that second's work. Each pass therefore has to count for at least one.
TEST_F(MainLoop, EveryPassLeavesTheCountAboveZeroSoTheSecondIsNeverMissed) {
    ASSERT_EQ(start(), START_RUNNING);
    // Discards the time slept so far, so that the count checked below comes from the pass itself
    // and not from idle units.
    sleep_time_take();
    passes(1);
    EXPECT_GE(loop_count.load(), 1);
    tick_fire();  // the first tick after the hook takes a snapshot
    EXPECT_GE(loops_last_second.load(), 1);
    passes(1);
    EXPECT_EQ(loops_last_second.load(), 0) << "the once-a-second block did not run";
    EXPECT_NE(screen_text(3, 33, 3), "XXX");
}

// The load shown is the share of the last second the loop spent awake, whatever its
// pass counts say: 0.4 s asleep, then 0.6 s of work without a sleep.
TEST_F(MainLoop, TheLoadIsTheShareOfTheLastSecondSpentAwake) {
    ASSERT_EQ(start(), START_RUNNING);
    passes(1);
    snapshot(20000);  // an idle mark that the old formula would have shown as 0
    passes(1);
    // With 0.4 s asleep and about 0.6 s of passes, the loop is awake for 60 percent of the second.
    // The bounds of 50 and 65 leave room for a sleep that ends late.
    sleep_wait(400);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < until) passes(1);
    // The same count as the idle mark: load_percent would make 0 of it, so a figure near 60 can
    // come from the measured sleep alone.
    snapshot(20000);
    passes(1);
    int shown = std::stoi(screen_text(3, 33, 3));
    EXPECT_GE(shown, 50);
    EXPECT_LE(shown, 65);
}

TEST_F(MainLoop, SleepCountsAsIdleUnits) {
    ASSERT_EQ(start(), START_RUNNING);
    passes(1);
    // Both the count and the slept time start from nothing, so the 20 ms below are what the pass
    // turns into units.
    loop_count.store(0);
    sleep_time_take();
    sleep_wait(20);  // nothing raises attention: the whole timeout is slept
    passes(1);
    EXPECT_GE(loop_count.load(), 20000 / IDLE_UNIT_US);
    // A whole second's worth of units: far enough above 20 ms for a slow machine, yet low enough
    // to catch a conversion that is off by a large factor.
    EXPECT_LT(loop_count.load(), 1000000 / IDLE_UNIT_US);
}

TEST_F(MainLoop, ACountNearItsTopStopsThereInsteadOfWrapping) {
    ASSERT_EQ(start(), START_RUNNING);
    passes(1);
    // 65300 and 400 units make 65700, which is past the 16-bit top of 65535; a wrapping sum would
    // come out near 164 and look like a second with hardly any idle time.
    loop_count.store(65300);
    sleep_time_take();
    sleep_wait(20);  // 400 units and more
    passes(1);
    EXPECT_EQ(loop_count.load(), 65535);
}

class PrintingColumn : public loop_fixture,
                       public ::testing::WithParamInterface<std::pair<uint32_t, const char*>> {};

// The column has three places for a 32-bit number, so the last three digits are shown, padded with
// blanks: 1000 becomes "  0" and 4294967295 becomes "295".
TEST_P(PrintingColumn, ShowsTheSequenceNumberModulo1000) {
    ASSERT_EQ(start(), START_RUNNING);
    printer[2]->status = STATUS_BUSY;
    send_print(STATION_A, 2, GetParam().first, bytes(10));
    passes(1);
    EXPECT_EQ(screen_text(11, 64, 3), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Seqs, PrintingColumn,
                         ::testing::Values(std::pair<uint32_t, const char*>{123456, "456"},
                                           std::pair<uint32_t, const char*>{1000, "  0"},
                                           std::pair<uint32_t, const char*>{0xFFFFFFFF, "295"}));

TEST_F(MainLoop, PrintsTheFramesInOrderAndGivesTheBuffersBack) {
    ASSERT_EQ(start(), START_RUNNING);
    std::vector<uint8_t> all;
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        // Each frame starts one letter later than the one before, so two frames printed in the
        // wrong order would not compare equal to all.
        auto d = bytes(700, static_cast<uint8_t>('a' + seq));
        all.insert(all.end(), d.begin(), d.end());
        send_print(STATION_A, 1, seq, d);
    }
    passes(10);
    EXPECT_EQ(printer[1]->printed, all);
    EXPECT_EQ(port_table[1].buffered, 0);
    EXPECT_EQ(free_count, 30);
    EXPECT_EQ(screen_text(2, 16, 3), " 30");
    // In print_left, -1 means that the port has no buffer in print, while 0 means that one is
    // printed to its end but not yet given back.
    EXPECT_EQ(print_left[1], -1);
    EXPECT_EQ(sent_commands(), (std::vector<uint8_t>{ACK, ACK, ACK}));
}

TEST_F(MainLoop, EmptyBuffersPassOnePerPassWithoutOutput) {
    ASSERT_EQ(start(), START_RUNNING);
    for (uint32_t seq = 1; seq <= 3; ++seq) send_print(STATION_A, 0, seq, {});
    passes(1);
    EXPECT_EQ(screen_text(7, 73, 3), "  3");
    EXPECT_EQ(screen_text(2, 16, 3), " 27");
    // Buffered and free counts always add up to the pool of 30: 3 and 27 after the first pass,
    // then 2 and 28, 1 and 29, 0 and 30, one buffer a pass.
    for (int left = 2; left >= 0; --left) {
        passes(1);
        EXPECT_EQ(screen_text(7, 73, 3), "  " + std::to_string(left));
        EXPECT_EQ(screen_text(2, 16, 3), " " + std::to_string(30 - left));
    }
    EXPECT_TRUE(printer[0]->printed.empty());
    EXPECT_EQ(print_left[0], -1);
}

TEST_F(MainLoop, StatusWordFollowsThePrinter) {
    ASSERT_EQ(start(), START_RUNNING);
    passes(1);
    EXPECT_EQ(screen_text(7, 20, 3), "on ");

    // The steps build on each other. The 50 bytes sent in the busy step still wait through the
    // paper-out step and are printed in the last one, so the order of the rows matters.
    struct {
        uint8_t status;
        bool data;  // send a frame first
        const char* word;
    } steps[] = {
        {STATUS_OFF, false, "off"},       // idle and not ready
        {STATUS_NO_PAPER, false, "out"},  // paper out
        {STATUS_READY, false, "on "},
        {STATUS_BUSY, true, "off"},  // takes no data while data waits
        {STATUS_NO_PAPER, false, "out"},
        {STATUS_READY, false, "on "},  // takes the waiting data
    };
    uint32_t seq = 1;
    for (const auto& s : steps) {
        printer[0]->status = s.status;
        if (s.data) send_print(STATION_A, 0, seq++, bytes(50));
        passes(3);  // a buffer just started counts as progress once
        EXPECT_EQ(screen_text(7, 20, 3), s.word) << "status " << int(s.status);
        // The second letter tells the words apart: 'n' in "on ", 'f' in "off", 'u' in "out". The
        // ready flag must be set for the first of them and clear for the other two.
        EXPECT_EQ(port_table[0].ready, s.word[1] == 'n' ? 1 : 0);
    }
    EXPECT_EQ(printer[0]->printed.size(), 50u);
}

TEST_F(MainLoop, ResetCountdownInitialisesThePrinterWhenItRunsOut) {
    ASSERT_EQ(start(), START_RUNNING);
    passes(1);
    // The pulses are compared with this starting count, since the start-up may have given some of
    // its own.
    int pulses = printer[1]->init_pulses;
    reset_countdown[1] = 2;
    snapshot(100);
    passes(1);
    EXPECT_EQ(reset_countdown[1], 1);
    EXPECT_EQ(printer[1]->init_pulses, pulses);
    passes(3);  // no snapshot, no countdown
    EXPECT_EQ(reset_countdown[1], 1);
    // The printer goes off-line before the last count; the pulse must come all the same, and the
    // port must then read as not ready.
    printer[1]->status = STATUS_OFF;
    snapshot(100);
    passes(1);
    EXPECT_EQ(reset_countdown[1], 0);
    EXPECT_EQ(printer[1]->init_pulses, pulses + 1);
    EXPECT_EQ(port_table[1].ready, 0);
}

TEST_F(MainLoop, SilentOwnerLosesThePortAtTheNextSecond) {
    ASSERT_EQ(start(), START_RUNNING);
    send_print(STATION_A, 0, 1, bytes(10));
    passes(3);
    EXPECT_EQ(screen_text(7, 24, 17), "02:00:00:00:00:aa");
    // The reservation lasts 560 clock ticks, about 31 seconds at the BIOS rate of 18.2 a second.
    // At 559 the owner keeps the port even with a snapshot, and at 560 it loses it, but not before
    // the next once-a-second block looks.
    pc_clock_advance(559);
    snapshot(100);
    passes(1);
    EXPECT_EQ(port_table[0].active, 1);
    pc_clock_advance(1);
    passes(1);
    EXPECT_EQ(port_table[0].active, 1) << "checked without a snapshot";
    snapshot(100);
    passes(1);
    EXPECT_EQ(port_table[0].active, 0);
    EXPECT_EQ(screen_text(7, 24, 17), "**:**:**:**:**:**");
}

TEST_F(MainLoop, SleepsOnlyWhenThereIsNothingToDo) {
    ASSERT_EQ(start(), START_RUNNING);
    passes(1);
    // The wait is in milliseconds: -1 sleeps until something raises attention, 0 means another
    // pass at once, and a positive value is the time until held bytes are due.
    EXPECT_EQ(main_loop_wait_ms(), -1) << "idle";
    attention_set();
    EXPECT_EQ(main_loop_wait_ms(), 0) << "attention raised";
    passes(1);
    EXPECT_EQ(main_loop_wait_ms(), -1);

    send_print(STATION_A, 0, 1, bytes(200));
    passes(1);  // the pump sends the frame and its buffer goes back in the same pass
    EXPECT_EQ(print_left[0], -1);
    EXPECT_EQ(port_table[0].buffered, 0);
    EXPECT_EQ(screen_text(port_row(0), BUFFERED_COL, 3), "  0") << "shown given back";
    EXPECT_EQ(main_loop_wait_ms(), -1);
}

// A gathering device, as the server's byte printers are.
class gathered_sink final : public printer_backend {
  public:
    bool registers() const override { return false; }
    printer_io open() override { return printer_io::ok; }
    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        if (raise_attention) attention_set();  // as a frame or signal during the pump would
        got.insert(got.end(), p, p + n);
        // The device takes the whole block, so a buffer still held after a pass was not kept back
        // by a slow printer.
        taken = n;
        return printer_io::ok;
    }
    printer_io check() override { return printer_io::ok; }
    std::vector<uint8_t> got;
    bool raise_attention = false;
};

// One run of GiveBack: what happens in the first pass and what the port must look like after it.
// The second pass must leave every case with nothing held. The text in what also becomes the
// test's name.
struct give_back_case {
    const char* what;
    bool attention_in_pump;
    int frames;
    int16_t left_after_one;  // print_left of the port after one pass
    int16_t buffered_after_one;
};

class GiveBack : public loop_fixture, public ::testing::WithParamInterface<give_back_case> {};

TEST_P(GiveBack, AFinishedBufferGoesBackInItsPassUnlessSomethingCameMeanwhile) {
    const give_back_case& c = GetParam();
    auto sink = std::make_unique<gathered_sink>();
    // Set before the move below, which leaves sink empty.
    sink->raise_attention = c.attention_in_pump;
    printer_install(2, std::move(sink));
    ASSERT_EQ(start(), START_RUNNING);
    for (int f = 0; f < c.frames; ++f) send_print(STATION_A, 2, 1 + f, bytes(300));
    passes(1);
    EXPECT_EQ(sent_commands(), std::vector<uint8_t>(c.frames, ACK));
    EXPECT_EQ(print_left[2], c.left_after_one);
    EXPECT_EQ(port_table[2].buffered, c.buffered_after_one);
    // Checks both directions: a finished buffer still held forbids sleep, and without one the loop
    // must not ask for another pass at once.
    EXPECT_EQ(main_loop_wait_ms() == 0, c.left_after_one == 0) << "no sleep while one waits";
    passes(1);
    EXPECT_EQ(print_left[2], -1);
    EXPECT_EQ(port_table[2].buffered, 0);
}

INSTANTIATE_TEST_SUITE_P(
    MainLoop, GiveBack,
    ::testing::Values(give_back_case{"one frame", false, 1, -1, 0},
                      // The second frame printed in the give-back; its own waits for a look.
                      give_back_case{"two frames", false, 2, 0, 1},
                      give_back_case{"attention raised in the pump", true, 1, 0, 1}),
    [](const auto& info) {
        std::string n = info.param.what;
        // GoogleTest does not accept blanks in a parameter's name, so "one frame" becomes
        // "one_frame". The cast is there because isalnum is undefined for negative char values.
        for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

TEST_F(MainLoop, BytesHeldForAFullerWriteBringTheLoopBackWhenDue) {
    constexpr int HELD_MS = 30;
    auto sink = std::make_unique<gathered_sink>();
    // Kept because the installed printer owns the sink from the next line on; the pointer is good
    // for as long as that printer stays installed.
    gathered_sink* s = sink.get();
    printer_install(2, std::move(sink));
    // Bytes are held until 4096 have gathered or 30 ms have passed. The job has 300, so time alone
    // can send it out.
    printer_gather(4096, HELD_MS);
    ASSERT_EQ(start(), START_RUNNING);
    auto data = bytes(300);
    send_print(STATION_A, 2, 1, data);
    passes(2);
    EXPECT_TRUE(s->got.empty());
    int wait = main_loop_wait_ms();
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, HELD_MS);
    // Five milliseconds past the limit, so the bytes are due whatever part of the time has already
    // gone by.
    std::this_thread::sleep_for(std::chrono::milliseconds(HELD_MS + 5));
    EXPECT_EQ(main_loop_wait_ms(), 0);
    passes(1);
    EXPECT_EQ(s->got, data);
    EXPECT_NE(main_loop_wait_ms(), 0);
}

TEST_F(MainLoop, LenBeyondTheReceivedFrameIsNotPrintedFromOutsideIt) {
    ASSERT_EQ(start(), START_RUNNING);
    std::vector<uint8_t> f(FRAME_MIN);
    set_frame_dest(f.data(), driver.station.data());
    set_frame_src(f.data(), STATION_A.data());
    set_frame_type(f.data(), FRAME_TYPE);
    set_frame_cmd(f.data(), PRINT_DATA);
    set_frame_seq(f.data(), 1);
    set_frame_len(f.data(), 1400);  // the frame holds 39 bytes of data
    ASSERT_TRUE(driver.inject(f.data(), static_cast<uint16_t>(f.size())));
    passes(5);
    // An upper bound and not an exact size: the test accepts a frame that is cut to its 39 bytes
    // as well as one that is dropped, provided its buffer returns to the pool.
    EXPECT_LE(printer[0]->printed.size(), FRAME_MIN - FRAME_HEADER);
    EXPECT_EQ(free_count, 30);
}

// The loop asks for clock ticks only while something waits for them; an idle server
// after its job's reservation has ended sleeps without them.
class NeedsTicks;
// The arrange member is a plain function pointer, so each case is a lambda without captures and
// reaches the server through the fixture it is handed.
struct tick_case {
    const char* what;
    void (*arrange)(NeedsTicks&);
    bool wanted;
};

// The using-declarations make these fixture members public, because the lambdas in tick_cases are
// not members of the class.
class NeedsTicks : public loop_fixture, public ::testing::WithParamInterface<tick_case> {
  public:
    using loop_fixture::passes;
    using loop_fixture::printer;
    using loop_fixture::send_print;
    using loop_fixture::snapshot;

  protected:
    void TearDown() override {
        // The last case leaves a reply waiting to be sent; it is dropped here so that it cannot
        // reach into the next test.
        later_reset();
        loop_fixture::TearDown();
    }
};

TEST_P(NeedsTicks, OnlyWhileSomethingWaitsForThem) {
    ASSERT_EQ(start(), START_RUNNING);
    passes(2);
    GetParam().arrange(*this);
    EXPECT_EQ(main_loop_needs_ticks(), GetParam().wanted) << GetParam().what;
}

const tick_case tick_cases[] = {
    {"idle, every printer ready", [](NeedsTicks&) {}, false},
    {"a port reserved",
     [](NeedsTicks& t) {
         t.send_print(STATION_A, 0, 1, bytes(10));
         t.passes(3);
     },
     true},
    {"the reservation ended at the next second",
     [](NeedsTicks& t) {
         t.send_print(STATION_A, 0, 1, bytes(10));
         t.passes(3);
         // Moving the clock is not enough: the reservation is ended by the once-a-second block,
         // which needs the snapshot that follows.
         pc_clock_advance(RESERVE_TICKS);
         t.snapshot(100);
         t.passes(2);
     },
     false},
    {"data waiting for a busy printer",
     [](NeedsTicks& t) {
         // The same clock step and snapshot as in the case before, but with data the printer will
         // not take. Ticks are still wanted then, as the loop has to notice when the printer is
         // ready again.
         t.printer[1]->status = STATUS_BUSY;
         t.send_print(STATION_A, 1, 1, bytes(10));
         t.passes(2);
         pc_clock_advance(RESERVE_TICKS);
         t.snapshot(100);
         t.passes(2);
     },
     true},
    {"a printer reset counting down", [](NeedsTicks&) { reset_countdown[2] = 3; }, true},
    {"a printer off-line",
     [](NeedsTicks& t) {
         t.printer[2]->status = STATUS_OFF;
         t.passes(2);
     },
     true},
    {"a reply sent later",
     [](NeedsTicks&) {
         uint8_t frame[FRAME_MIN] = {};
         EXPECT_TRUE(later_send(frame, sizeof frame, 3));
     },
     true},
};
INSTANTIATE_TEST_SUITE_P(Cases, NeedsTicks, ::testing::ValuesIn(tick_cases));

// No tick looks at a ready printer while the server sleeps; a screen asked for after a
// second or more of sleep still shows the printer as it is now.
TEST_F(MainLoop, AScreenAskedForAfterALongSleepShowsThePrintersAsTheyAre) {
    ASSERT_EQ(start(), START_RUNNING);
    passes(2);
    ASSERT_EQ(screen_text(7, 20, 3), "on ");
    // No pass runs between this change and the request, so what the loop last saw of the printer
    // is still "on ".
    printer[0]->status = STATUS_OFF;
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    std::vector<uint8_t> f(FRAME_MIN);
    set_frame_dest(f.data(), driver.station.data());
    set_frame_src(f.data(), STATION_B.data());
    set_frame_type(f.data(), FRAME_TYPE);
    set_frame_cmd(f.data(), SCREEN_REQUEST);
    ASSERT_TRUE(driver.inject(f.data(), static_cast<uint16_t>(f.size())));
    // Whatever was sent earlier is dropped, so the single frame expected below is the answer to
    // the request.
    driver.sent.clear();
    passes(1);
    ASSERT_EQ(driver.sent.size(), 1u);
    const uint8_t* rows = frame_data(driver.sent[0].data());
    // The answer carries one byte per screen cell, 80 to a row, counted from 0: row 7, column 20
    // is at 6 * 80 + 19 = 499.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rows) + 6 * 80 + 19, 3), "off");
}
