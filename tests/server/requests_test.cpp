// Query, cancel and screen requests: the replies byte for byte, and what a cancel does
// to the queued buffers.
#include "server/requests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "console/ticks.h"
#include "core_fixture.h"
#include "server/later.h"
#include "server/message_line.h"

namespace {

// Tests for the query and screen requests. query() sends a name and fetches the reply,
// expected_query_reply() builds the wanted frame by hand from plain offsets, and expect_bytes()
// compares the two byte by byte.
class requests : public core_fixture {
  protected:
    // The sequence number 0x01020304 is fixed because expected_query_reply() looks for its bytes
    // at offsets 15 to 18; change both together. The name travels with a zero byte after it
    // although the frame's length field says 0.
    std::vector<uint8_t> query(const std::string& name, const station& from = STATION_B) {
        deliver(make_frame(from, QUERY, 0x01020304, 0, name + std::string(1, '\0')));
        // A NOT_FOUND waits for its three ticks in the main loop's queue.
        if (driver.sent.empty()) {
            // Only a delayed reply moves the clock. A reply already sent leaves the time as the
            // test set it, which matters to tests that look at a reservation's end.
            pc_clock_advance(3);
            later_run();
        }
        auto reply = take_reply();
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions need a function that
        // returns void.
        EXPECT_EQ(QUERY_SEND_LEN, reply.size());
        return reply;
    }

    // The query reply that the server must send to STATION_B for the state set up.
    std::vector<uint8_t> expected_query_reply(uint8_t cmd, const char* names30,
                                              std::array<uint16_t, 3> buffered,
                                              std::array<uint16_t, 3> active, uint16_t free,
                                              const char* owner_text, const char* owner_name) {
        // Starting from zeros means that every byte not set below is also checked to be zero in
        // the reply, such as offset 51 and the gap between the owner's address and name.
        std::vector<uint8_t> r(QUERY_SEND_LEN, 0);
        std::memcpy(r.data(), STATION_B.data(), 6);
        std::memcpy(r.data() + 6, SERVER_MAC.data(), 6);
        r[12] = 0x80;
        r[13] = 0x86;
        r[14] = cmd;
        r[15] = 0x04;
        // The sequence number goes low byte first, so 0x01020304 reads 04 03 02 01.
        r[16] = 0x03;
        r[17] = 0x02;
        r[18] = 0x01;
        r[19] = 107;
        r[20] = 0;
        std::memcpy(r.data() + 21, names30, 30);
        // The three buffered counts fill offsets 52 to 57 and the three active counts 58 to 63.
        // Only the low byte of an active count is written, so its high byte is expected to be
        // zero.
        for (int p = 0; p < 3; ++p) {
            r[52 + 2 * p] = static_cast<uint8_t>(buffered[p]);
            r[52 + 2 * p + 1] = static_cast<uint8_t>(buffered[p] >> 8);
            r[58 + 2 * p] = static_cast<uint8_t>(active[p]);
        }
        r[64] = static_cast<uint8_t>(free);
        r[65] = static_cast<uint8_t>(free >> 8);
        // The address text is 17 characters without an end mark; offset 83 stays zero behind it. A
        // null owner leaves both fields all zero.
        if (owner_text) std::memcpy(r.data() + 66, owner_text, 17);
        if (owner_name) std::memcpy(r.data() + 106, owner_name, std::strlen(owner_name));
        return r;
    }

    void expect_bytes(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got) {
        // The sizes must match before the loop, or got[i] could read past its end. A failure here
        // returns from this helper only, and the calling test goes on.
        ASSERT_EQ(want.size(), got.size());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], got[i]) << "offset " << i;
    }
};

// LASERJET4P fills its ten-character name field completely, so STAR follows without a blank. Two
// frames are queued and the query holds a third buffer, so the reply says 30 - 2 - 1 = 27 free;
// once it is sent, 28 are.
TEST_F(requests, QueryForAReservedPortNamesItsOwner) {
    start(30, {"hp", "laserjet4p", "star"});
    deliver(make_frame(STATION_A, 1, 1, 1, "a"));
    take_reply();
    deliver(make_frame(STATION_A, 1, 2, 1, "b"));
    take_reply();
    auto reply = query("LASERJET4P");
    // The query's own buffer is not yet counted as free.
    expect_bytes(expected_query_reply(1, "HP        LASERJET4PSTAR      ", {0, 2, 0}, {0, 1, 0}, 27,
                                      "02:60:8c:65:19:78", "star"),
                 reply);
    EXPECT_EQ(pool - 2, free_count);
    // The arguments are column, row and count here, unlike loop_fixture::screen_text(), which
    // takes the row first.
    EXPECT_EQ("02:60:8c:00:00:0b (laserjet) asks LASERJET4P.            ", screen_text(20, 13, 57));
}

TEST_F(requests, QueryForAPortWhoseReservationEndsNow) {
    start(30);
    deliver(make_frame(STATION_A, 1, 1, 1, "a"));
    take_reply();
    // Exactly RESERVE_TICKS is the edge: at this tick the reservation already counts as ended. The
    // queued frame outlives it, so the reply has 1 buffered but 0 active, and no owner.
    pc_clock_advance(RESERVE_TICKS);
    auto reply = query("NEC");
    expect_bytes(expected_query_reply(1, "HP        NEC       STAR      ", {0, 1, 0}, {0, 0, 0}, 28,
                                      nullptr, nullptr),
                 reply);
    EXPECT_EQ("**:**:**:**:**:**", screen_text(24, 9, 17));
}

TEST_F(requests, QueryNotFoundCarriesTheStateAfterThreeTicks) {
    start(30);
    deliver(make_frame(STATION_A, 0, 1, 1, "a"));
    take_reply();
    // The explicit length keeps the zero byte in the string; built from the bare literal it would
    // stop before it.
    deliver(make_frame(STATION_B, QUERY, 0x01020304, 0, std::string("hp\0", 3)));  // case counts
    for (int tick = 0; tick < 3; ++tick) {
        // The queue runs before the clock moves, so the three rounds look at the reply at ages of
        // 0, 1 and 2 ticks. The reply becomes due only at the third tick, after the loop.
        later_run();
        EXPECT_TRUE(driver.sent.empty()) << "sent after " << tick << " ticks";
        EXPECT_GT(later_wait_ms(), 0);
        pc_clock_advance(1);
    }
    // later_wait_ms() is positive while a reply waits, 0 once it is due and -1 when nothing is
    // queued.
    EXPECT_EQ(0, later_wait_ms());
    later_run();
    auto reply = take_reply();
    EXPECT_EQ(-1, later_wait_ms());
    expect_bytes(expected_query_reply(NOT_FOUND, "HP        NEC       STAR      ", {1, 0, 0},
                                      {1, 0, 0}, 28, nullptr, nullptr),
                 reply);
}

// HP names both port 1 and port 2. The command byte of a found reply is the port's index, so 1
// shows that the lower one was taken.
TEST_F(requests, QueryGetsTheLowerOfTwoPorts) {
    start(30, {"nec", "hp", "hp"});
    EXPECT_EQ(1, frame_cmd(query("HP").data()));
    EXPECT_EQ(8, frame_cmd(query("").data())) << "an empty name matches no port";
}

TEST_F(requests, QueryNameEndsWithTheReceivedFrame) {
    // A pool of one buffer forces both queries into the same memory, so the second frame lies over
    // the remains of the first.
    start(1, {"hp", "hplj"});
    // The one buffer first holds "HPLJ"; the next frame carries "HP" and no zero byte.
    deliver(make_frame(STATION_B, QUERY, 1, 0, std::string("HPLJ\0", 5)));
    EXPECT_EQ(1, frame_cmd(take_reply().data()));
    // The size 23 is 21 bytes up to the data plus the two letters. Reading past the frame's end
    // would find the old LJ and answer for HPLJ on port 1, where port 0 is right.
    auto f = make_frame(STATION_B, QUERY, 2, 0, "HP", 23);
    deliver(f);
    EXPECT_EQ(0, frame_cmd(take_reply().data()));
    // The trailing blanks count: they wipe the tail of the longer HPLJ message.
    EXPECT_EQ("02:60:8c:00:00:0b (laserjet) asks HP.            ", screen_text(20, 13, 49));
}

TEST_F(requests, QueryMessageShowsControlBytesPlainAndStopsAtColumn79) {
    start(30);
    deliver(make_frame(STATION_B, QUERY, 1, 0, std::string("A\nB\rC") + std::string(80, 'x')));
    take_reply();
    std::string row = screen_row(13);
    EXPECT_EQ("02:60:8c:00:00:0b (laserjet) asks A?B?C", row.substr(19, 39));
    // The message starts at column 20 and its first 39 characters end at column 58, so just 21 of
    // the 80 x fit up to column 79. Column 80 and the start of row 14 must still hold the frame.
    EXPECT_EQ(std::string(21, 'x'), row.substr(58, 21));
    EXPECT_EQ(static_cast<char>(0xBA), row[79]);
    EXPECT_EQ(static_cast<char>(0xC8), screen_row(14)[0]);
}

TEST_F(requests, QueryIsLoggedWithoutTerminalControls) {
    start(30);
    char* text = nullptr;
    std::size_t size = 0;
    // With open_memstream the text and size are dependable only after a flush or close, so they
    // are read after fclose. The log is detached first, so that no message goes to a closed
    // stream, and the text is freed by the test.
    std::FILE* log = open_memstream(&text, &size);
    message_line_log(log);
    deliver(make_frame(STATION_B, QUERY, 1, 0, std::string("A\x1b[2J\xe9\0", 8)));
    message_line_log(nullptr);
    std::fclose(log);
    EXPECT_EQ("02:60:8c:00:00:0b (laserjet) asks A?[2J?.\n", std::string(text, size));
    std::free(text);
    // The two outputs differ on purpose: both turn the escape byte into a question mark, but only
    // the log replaces 0xE9 as well.
    EXPECT_EQ("A?[2J\xe9.", screen_text(54, 13, 7)) << "the screen shows code page 437";
}

TEST_F(requests, ScreenReplyIsRowsOneToFourteen) {
    start(30);
    deliver(make_frame(STATION_B, SCREEN_REQUEST, 0xFFFFFFFF, 0));
    auto reply = take_reply();
    ASSERT_EQ(SCREEN_SEND_LEN, reply.size());
    EXPECT_EQ(0, std::memcmp(reply.data(), STATION_B.data(), 6));
    EXPECT_EQ(0, std::memcmp(reply.data() + 6, SERVER_MAC.data(), 6));
    EXPECT_EQ(FRAME_TYPE, frame_type(reply.data()));
    EXPECT_EQ(SCREEN_REPLY, frame_cmd(reply.data()));
    EXPECT_EQ(0xFFFFFFFFu, frame_seq(reply.data()));
    EXPECT_EQ(1121, frame_len(reply.data()));
    // Each row takes 80 characters from offset 21, so row 14 ends at offset 1140. The length of
    // 1121 covers these 1120 characters and one zero byte more.
    for (int row = 1; row <= 14; ++row)
        EXPECT_EQ(
            screen_row(row),
            std::string(reinterpret_cast<const char*>(reply.data() + 21 + (row - 1) * 80), 80))
            << row;
    for (std::size_t i = 21 + 1120; i < reply.size(); ++i) EXPECT_EQ(0, reply[i]) << i;
    EXPECT_EQ(pool, free_count);
}

class cancel : public core_fixture {
  protected:
    // Queues frames on lpt1 and starts the first as the main loop would.
    void queue_jobs(const std::vector<const station*>& from) {
        // Moving the clock before each frame ends the previous station's reservation, so frames of
        // different stations can stand in one queue.
        for (std::size_t i = 0; i < from.size(); ++i) {
            pc_clock_advance(RESERVE_TICKS);  // each station may take the port
            deliver(make_frame(*from[i], 0, static_cast<uint32_t>(i + 1), 4, "data"));
            take_reply();
        }
        // One of the four bytes counts as printed already, so a cancel finds a frame in progress
        // with 3 bytes left. This needs at least one queued frame, since the head is read without
        // a check.
        print_ptr[0] = frame_data(port_table[0].queue.head->frame) + 1;
        print_left[0] = 3;
    }

    // A cancelled frame stays linked with its length set to 0, so the lengths in queue order show
    // which frames a cancel hit.
    std::vector<uint16_t> lengths() {
        std::vector<uint16_t> v;
        for (pkt_buffer* b = port_table[0].queue.head; b; b = b->link)
            v.push_back(frame_len(b->frame));
        return v;
    }
};

// Both of STATION_A's frames are emptied although STATION_B's lies between them, and that one
// keeps its 4 bytes. Clearing print_left ends the frame in progress.
TEST_F(cancel, ByTheStationNowPrinting) {
    start(30);
    queue_jobs({&STATION_A, &STATION_B, &STATION_A});
    deliver(make_frame(STATION_A, CANCEL, 5, 0));
    EXPECT_EQ(0, print_left[0]);
    EXPECT_EQ((std::vector<uint16_t>{0, 4, 0}), lengths());
    EXPECT_EQ(5, reset_countdown[0]);
    auto reply = take_reply();
    ASSERT_EQ(SCREEN_SEND_LEN, reply.size());
    EXPECT_EQ(SCREEN_REPLY, frame_cmd(reply.data()));
    EXPECT_EQ(5u, frame_seq(reply.data()));
    const std::string message = "02:60:8c:65:19:78 (star) cancels its job on lpt1   ";
    // Row 13, column 20 of the picture in the reply. Finding the text there proves that the
    // message is written before the screen is copied.
    EXPECT_EQ(message, std::string(reinterpret_cast<const char*>(reply.data() + 21 + 12 * 80 + 19),
                                   message.size()));
    EXPECT_EQ(3, port_table[0].buffered) << "buffers leave through the main loop";
    EXPECT_EQ(0, port_table[0].active) << "the cancel ended the station's reservation";
    expect_buffers_whole();
}

// The frame now printing belongs to STATION_A, so its 3 remaining bytes and the printer's
// countdown are left alone; only the frames behind it are emptied.
TEST_F(cancel, ByAStationBehindAnother) {
    start(30);
    queue_jobs({&STATION_A, &STATION_B, &STATION_B});
    deliver(make_frame(STATION_B, CANCEL + 0, 9, 0));
    EXPECT_EQ(3, print_left[0]);
    EXPECT_EQ((std::vector<uint16_t>{4, 0, 0}), lengths());
    EXPECT_EQ(0, reset_countdown[0]);
    EXPECT_EQ(SCREEN_REPLY, frame_cmd(take_reply().data()));
}

// With no job to drop there is no countdown for the printer, yet the message appears and the
// station gets its screen.
TEST_F(cancel, OnAnEmptyPortStillAnswers) {
    start(30);
    deliver(make_frame(STATION_A, CANCEL + 2, 1, 0));
    EXPECT_EQ(0, reset_countdown[2]);
    EXPECT_EQ(SCREEN_REPLY, frame_cmd(take_reply().data()));
    EXPECT_EQ("02:60:8c:65:19:78 (star) cancels its job on lpt3   ", screen_text(20, 13, 51));
    expect_buffers_whole();
}

TEST_F(cancel, JobOfTheOperatorKey) {
    start(30);
    queue_jobs({&STATION_B, &STATION_A});
    // The job is named by the station address of the frame at the head, so only that station's
    // frames are emptied.
    EXPECT_TRUE(cancel_job(0, frame_src(port_table[0].queue.head->frame), cancel_origin::operator_key));
    EXPECT_EQ(0, print_left[0]);
    EXPECT_EQ((std::vector<uint16_t>{0, 4}), lengths());
}

}  // namespace
