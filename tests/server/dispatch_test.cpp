// The dispatcher against a fake driver and a frozen clock: reservations, sequence
// numbers, flow control, and what becomes of every buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "core_fixture.h"
#include "server/message_line.h"

namespace {

// A command code is one byte, 0 to 255, so -1 can't collide with a real reply.
constexpr int NO_REPLY = -1;

// One frame sent to lpt1. The wait counts from the step before, not from the start of the case,
// and len is both the length in the header and the number of data bytes sent.
struct step {
    const station* from;
    uint32_t seq;
    uint16_t len;
    uint32_t wait;  // ticks before the frame arrives
    int reply;      // expected reply code, NO_REPLY for none
};

// A run of frames and the state of lpt1 after the last one. The backlog counts the frames that
// were queued, since nothing prints during a case, and the owner is the station whose address the
// port then holds.
struct dispatch_case {
    const char* name;
    std::vector<step> steps;
    int16_t buffered;  // lpt1's backlog afterwards
    const station* owner;
    int16_t quota = -1;           // port_quota for the case; -1 keeps the pool's
    bool hold_back_last = false;  // lpt1 loses its permission before the last frame
};

// The time limits are tested on both sides: 559 ticks is still BUSY and 560 takes over; after an
// empty frame, 35 is BUSY and 36 is free. An empty frame takes a buffer too, hence the backlog of
// 1 in the 35-tick case. With quota 7 the edge for HOLD lies between 3 and 4 queued frames. A
// repeat is acknowledged without growing the backlog, but once the reservation has run out the
// same number counts as out of sequence.
const dispatch_case cases[] = {
    {"first frame takes the port whatever its seq",
     {{&STATION_A, 4711, 10, 0, ACK}},
     1,
     &STATION_A},
    {"another station within 560 ticks is busy",
     {{&STATION_A, 1, 10, 0, ACK}, {&STATION_B, 1, 10, 559, BUSY}},
     1,
     &STATION_A},
    {"another station after 560 ticks takes over; old data stays",
     {{&STATION_A, 1, 10, 0, ACK}, {&STATION_B, 1, 10, 560, ACK}},
     2,
     &STATION_B},
    {"repeat is acknowledged and queued once",
     {{&STATION_A, 7, 10, 0, ACK}, {&STATION_A, 7, 10, 100, ACK}},
     1,
     &STATION_A},
    {"repeat after the reservation time is out of sequence",
     {{&STATION_A, 7, 10, 0, ACK}, {&STATION_A, 7, 10, 560, NO_REPLY}},
     1,
     &STATION_A},
    {"gap gets no reply",
     {{&STATION_A, 7, 10, 0, ACK}, {&STATION_A, 9, 10, 1, NO_REPLY}},
     1,
     &STATION_A},
    {"next frame after 0xFFFFFFFF is 0",
     {{&STATION_A, 0xFFFFFFFF, 10, 0, ACK}, {&STATION_A, 0, 10, 1, ACK}},
     2,
     &STATION_A},
    {"next frame in sequence is taken",
     {{&STATION_A, 1, 10, 0, ACK}, {&STATION_A, 2, 10, 1, ACK}, {&STATION_A, 3, 10, 1, ACK}},
     3,
     &STATION_A},
    {"zero-length frame keeps the port 35 ticks",
     {{&STATION_A, 1, 0, 0, ACK}, {&STATION_B, 1, 10, 35, BUSY}},
     1,
     &STATION_A},
    {"zero-length frame frees the port after 36 ticks",
     {{&STATION_A, 1, 0, 0, ACK}, {&STATION_B, 1, 10, 36, ACK}},
     2,
     &STATION_B},
    {"held back with 4 queued of quota 7: HOLD, nothing changes",
     {{&STATION_A, 1, 10, 0, ACK},
      {&STATION_A, 2, 10, 0, ACK},
      {&STATION_A, 3, 10, 0, ACK},
      {&STATION_A, 4, 10, 0, ACK},
      {&STATION_A, 5, 10, 0, HOLD}},
     4,
     &STATION_A,
     7,
     true},
    {"held back with 3 queued of quota 7: taken",
     {{&STATION_A, 1, 10, 0, ACK},
      {&STATION_A, 2, 10, 0, ACK},
      {&STATION_A, 3, 10, 0, ACK},
      {&STATION_A, 4, 10, 0, ACK}},
     4,
     &STATION_A,
     7,
     true},
    {"held back, but an empty frame is never held",
     {{&STATION_A, 1, 10, 0, ACK},
      {&STATION_A, 2, 10, 0, ACK},
      {&STATION_A, 3, 10, 0, ACK},
      {&STATION_A, 4, 10, 0, ACK},
      {&STATION_A, 5, 0, 0, ACK}},
     5,
     &STATION_A,
     7,
     true},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// dispatch_case. Without it a failure would print the raw bytes of the struct.
void PrintTo(const dispatch_case& c, std::ostream* os) {
    *os << c.name;
}

class dispatch_table : public core_fixture, public ::testing::WithParamInterface<dispatch_case> {};

// Plays the steps of one case against the frozen clock and checks each reply at once, then the
// port, the screen and the buffers at the end.
TEST_P(dispatch_table, RepliesAndBacklog) {
    const dispatch_case& c = GetParam();
    start(30);
    // Has to follow start(), which sets the quota to a third of the pool, 10 for 30 buffers.
    if (c.quota >= 0) port_quota = c.quota;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const step& s = c.steps[i];
        SCOPED_TRACE(i);
        pc_clock_advance(s.wait);
        // Withdrawn just before the last frame, so that the earlier ones build the backlog under
        // normal conditions.
        if (c.hold_back_last && i + 1 == c.steps.size()) set_may_receive(0, 0);
        auto request = make_frame(*s.from, PRINT_DATA, s.seq, s.len, std::string(s.len, 'x'));
        deliver(request);
        auto reply = take_reply();
        if (s.reply == NO_REPLY) {
            EXPECT_TRUE(reply.empty());
            continue;
        }
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(s.reply, frame_cmd(reply.data()));
        // The reply repeats the number of the request, and its addresses are the request's swapped
        // round.
        EXPECT_EQ(s.seq, frame_seq(reply.data()));
        EXPECT_EQ(0, std::memcmp(frame_dest(reply.data()), s.from->data(), 6));
        EXPECT_EQ(0, std::memcmp(frame_src(reply.data()), SERVER_MAC.data(), 6));
    }
    EXPECT_EQ(c.buffered, port_table[0].buffered);
    EXPECT_EQ(0, std::memcmp(port_table[0].owner, c.owner->data(), 6));
    char shown[8];
    // The port row shows the backlog right-aligned in three columns, so 2 reads as two blanks and
    // the digit.
    std::snprintf(shown, sizeof shown, "%3d", c.buffered);
    EXPECT_EQ(shown, screen_text(73, 7, 3));
    expect_buffers_whole();
}

// Test names may hold only letters, digits and underscores, and the case names have blanks, so the
// index is used here; PrintTo supplies the readable name.
INSTANTIATE_TEST_SUITE_P(Cases, dispatch_table, ::testing::ValuesIn(cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

class dispatch : public core_fixture {};

TEST_F(dispatch, TakeOverShowsOwnerOnThePortRow) {
    start(30);
    // Command 1 prints to the second port, port_table[1], whose row on the screen is 9; the first
    // port has row 7.
    deliver(make_frame(STATION_A, 1, 123456, 5, "hello"));
    EXPECT_EQ("02:60:8c:65:19:78", screen_text(24, 9, 17));
    EXPECT_EQ("star     ", screen_text(46, 9, 9));
    // Three digits of the sequence number fit: 123456 shows as 456. The fourth column is for the
    // repeat mark, blank here.
    EXPECT_EQ("456 ", screen_text(55, 9, 4));
    EXPECT_EQ("  1", screen_text(73, 9, 3));
    EXPECT_EQ(" 29", screen_text(16, 2, 3));
    EXPECT_EQ(1, port_table[1].active);
    EXPECT_EQ(5u, port_table[1].bytes_in);
}

TEST_F(dispatch, RepeatMarkShowsUntilTheNextNewFrame) {
    start(30);
    deliver(make_frame(STATION_A, 0, 7, 3, "abc"));
    deliver(make_frame(STATION_A, 0, 7, 3, "abc"));
    EXPECT_EQ("  7+", screen_text(55, 7, 4));
    // Frame 8 is due, so 9 is dropped, yet its number is shown.
    deliver(make_frame(STATION_A, 0, 9, 3, "abc"));
    EXPECT_EQ("  9+", screen_text(55, 7, 4)) << "a frame out of sequence keeps the mark";
    deliver(make_frame(STATION_A, 0, 8, 3, "abc"));
    EXPECT_EQ("  8 ", screen_text(55, 7, 4));
    // Three bytes each from frames 7 and 8. Neither the repeat nor the dropped 9 adds to the sum.
    EXPECT_EQ(6u, port_table[0].bytes_in) << "a repeat adds no bytes";
}

TEST_F(dispatch, BusyReplyNamesTheOwner) {
    start(30);
    deliver(make_frame(STATION_A, 2, 1, 4, "data"));
    take_reply();
    deliver(make_frame(STATION_B, 2, 1, 4, "data"));
    auto reply = take_reply();
    // The reply has a fixed size whatever the length of its text; the header's length field tells
    // where the text ends.
    ASSERT_EQ(BUSY_SEND_LEN, reply.size());
    const std::string text = "Printer STAR currently in use by node 02:60:8c:65:19:78 (star).";
    EXPECT_EQ(text.size(), frame_len(reply.data()));
    // The text starts behind the 21-byte header, and building the string from a pointer also needs
    // the zero that ends it.
    EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(reply.data() + 21)));
    // The rest of the reply has to be zero, so no bytes of an earlier frame go out with it.
    for (std::size_t i = 21 + text.size(); i < reply.size(); ++i) EXPECT_EQ(0, reply[i]) << i;
    const std::string message = "02:60:8c:00:00:0b (laserjet) tries to print on STAR.         ";
    EXPECT_EQ(message.substr(0, 60), screen_text(20, 13, 60));
    // The cast is needed because screen_row holds plain char: where that is signed, 0xBA is stored
    // as a negative value and would not equal the int.
    EXPECT_EQ(static_cast<char>(0xBA), screen_row(13)[79]) << "the frame stays";
}

TEST_F(dispatch, OutOfSequenceMessageAndFreeCount) {
    start(30);
    deliver(make_frame(STATION_A, 0, 7, 1, "a"));
    uint16_t before = free_count;
    deliver(make_frame(STATION_A, 0, 9, 1, "a"));
    // The refused frame's buffer has to be back in the pool, and the count with it.
    EXPECT_EQ(before, free_count);
    // The number received comes first, then the last one accepted.
    EXPECT_EQ("Wrong packet received 9 7.               ", screen_text(20, 13, 41));
}

TEST_F(dispatch, OutOfSequenceNumbersAreSigned) {
    start(30);
    deliver(make_frame(STATION_A, 0, 0xFFFFFFFE, 1, "a"));
    deliver(make_frame(STATION_A, 0, 0x80000000, 1, "a"));
    // The 32 bits are printed as signed: 0x80000000 becomes -2147483648 and 0xFFFFFFFE becomes -2.
    EXPECT_EQ("Wrong packet received -2147483648 -2.", screen_text(20, 13, 37));
}

TEST_F(dispatch, LongMessageIsCutBeforeTheFrameLine) {
    start(30, {"laserjet4p"});
    // start() has already entered names for these two addresses, so the table is emptied before
    // the longer ones are parsed.
    node_count = 0;
    const char nodes[] = "02:60:8c:65:19:78 abcdefghij\n02-60-8c-00-00-0b klmnopqrst\n";
    names_parse(nodes, sizeof nodes - 1);
    deliver(make_frame(STATION_A, 0, 1, 1, "a"));
    deliver(make_frame(STATION_B, 0, 1, 1, "a"));
    std::string row = screen_row(13);
    // The address has 17 characters, the blank 1, the name in brackets 12, the words with their
    // blanks 19, the printer 10 and the full stop 1. That makes 60, exactly columns 20 to 79.
    EXPECT_EQ("02:60:8c:00:00:0b (klmnopqrst) tries to print on LASERJET4P.", row.substr(19, 60));
    EXPECT_EQ(static_cast<char>(0xBA), row[79]);
    EXPECT_EQ(static_cast<char>(0xC8), screen_row(14)[0]) << "nothing wrapped onto row 14";
}

TEST_F(dispatch, MessageLineIsLoggedTrimmed) {
    start(30);
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* log = open_memstream(&text, &size);
    message_line_log(log);
    deliver(make_frame(STATION_A, 0, 7, 1, "a"));
    deliver(make_frame(STATION_A, 0, 9, 1, "a"));
    deliver(make_frame(STATION_B, 0, 1, 1, "a"));
    // The log is detached before the stream closes, so that no later message is written to a
    // closed file. Only after fclose are text and size sure to be up to date, and the buffer is
    // then the test's to free.
    message_line_log(nullptr);
    std::fclose(log);
    // The line on the screen is padded with blanks; the log gets the bare text and a newline. The
    // first frame is accepted and logs nothing.
    EXPECT_EQ(
        "Wrong packet received 9 7.\n"
        "02:60:8c:00:00:0b (laserjet) tries to print on HP.\n",
        std::string(text, size));
    std::free(text);
}

TEST_F(dispatch, UnknownCommandIsDroppedSilently) {
    start(30);
    for (int cmd : {8, 9, 12, 255}) {
        deliver(make_frame(STATION_A, static_cast<uint8_t>(cmd), 1, 0));
        EXPECT_TRUE(take_reply().empty()) << cmd;
    }
    // A dropped frame must give its buffer back, or four of them would leave the pool four short.
    EXPECT_EQ(pool, free_count);
    expect_buffers_whole();
}

TEST_F(dispatch, RuntFrameIsDroppedWithoutReply) {
    start(30);
    // The header is 21 bytes, so 20 is the longest frame that is still too short.
    for (std::size_t n : {1u, 14u, 20u}) {
        auto f = make_frame(STATION_A, 0, 1, 5, "", 21);
        f.resize(n);
        deliver(f);
        EXPECT_TRUE(take_reply().empty()) << n;
    }
    EXPECT_EQ(0, port_table[0].buffered);
    expect_buffers_whole();
}

TEST_F(dispatch, LenIsCutToWhatTheFrameCarried) {
    // With a single buffer in the pool, the second frame is sure to land in the memory the first
    // one used.
    start(1);
    // The one buffer first holds a long frame, so old bytes stand behind a short one.
    deliver(make_frame(STATION_B, 9, 0, 0, std::string(1400, 'O'), 1500));
    // The header claims DATA_MAX bytes while only 60 are on the wire.
    auto f = make_frame(STATION_A, 0, 1, DATA_MAX, "new", 60);
    deliver(f);
    auto reply = take_reply();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(ACK, frame_cmd(reply.data()));
    ASSERT_EQ(1, port_table[0].buffered);
    // 60 bytes less the 21 of the header leave 39. Without the cut, the old O's behind them would
    // count as print data.
    EXPECT_EQ(60u - 21u, frame_len(port_table[0].queue.head->frame));
    EXPECT_EQ(39u, port_table[0].bytes_in);
}

TEST_F(dispatch, SpareFrameIsAnsweredWithHoldFirst) {
    start(2);
    deliver(make_frame(STATION_A, 0, 1, 1, "a"));  // lpt1 reserved, one buffer left
    take_reply();
    // Without dispatching: the last free buffer, then the spare, then nothing.
    auto f1 = make_frame(STATION_A, 0, 2, 1, "b");
    // The explicit length of 3 keeps the zero behind the name in the data.
    auto query = make_frame(STATION_B, QUERY, 77, 0, std::string("HP\0", 3));
    auto dropped = make_frame(STATION_B, QUERY, 78, 0, std::string("HP\0", 3));
    EXPECT_TRUE(driver.inject(f1.data(), f1.size()));
    EXPECT_TRUE(driver.inject(query.data(), query.size()));
    // 2 means the spare holds a frame waiting for an answer, and 0 that it is free. While it is
    // filled and the pool is empty, the driver's next frame is refused.
    EXPECT_EQ(2, spare_state.load());
    EXPECT_FALSE(driver.inject(dropped.data(), dropped.size()));
    dispatch_frames();
    ASSERT_EQ(2u, driver.sent.size());
    // The query arrived after f1 but is answered before it, because the spare is dealt with ahead
    // of the receive queue. It gets HOLD instead of an answer to its question.
    EXPECT_EQ(HOLD, frame_cmd(driver.sent[0].data()));
    EXPECT_EQ(77u, frame_seq(driver.sent[0].data()));
    EXPECT_EQ(HOLD_SEND_LEN, driver.sent[0].size());
    EXPECT_EQ(ACK, frame_cmd(driver.sent[1].data()));
    EXPECT_EQ(0, spare_state.load());
    EXPECT_EQ(0, attention.load());
    driver.sent.clear();
    expect_buffers_whole();
}

TEST_F(dispatch, RuntFrameInTheSpareGetsNoReply) {
    // With no buffers at all, a frame can only go into the spare.
    start(0);
    auto f = make_frame(STATION_A, 0, 1, 0, "", 21);
    // Only 14 of the 21 bytes are delivered, so the header is incomplete.
    ASSERT_TRUE(driver.inject(f.data(), 14));
    ASSERT_EQ(2, spare_state.load());
    dispatch_frames();
    EXPECT_TRUE(driver.sent.empty());
    EXPECT_EQ(0, spare_state.load());
    ASSERT_TRUE(driver.inject(f.data(), 21)) << "the spare is free again";
    dispatch_frames();
    EXPECT_EQ(HOLD, frame_cmd(take_reply().data()));
}

TEST_F(dispatch, HoldRenewsOnlyTheOwnersLiveReservation) {
    start(1);
    deliver(make_frame(STATION_A, 1, 1, 1, "a"));  // lpt2 reserved by A; the pool is empty
    take_reply();
    int32_t reserved_at = port_table[1].last_time;
    struct {
        const station* from;
        uint8_t cmd;
        bool renews;
    } const holds[] = {
        {&STATION_B, 1, false},  // another station
        {&STATION_A, 0, false},  // the owner, but for a port it does not hold
        {&STATION_A, 1, true},
    };
    for (const auto& h : holds) {
        pc_clock_advance(10);
        // Each round starts from the old time, so a change can come only from the frame of that
        // round. The clock has moved by then, which makes a renewal visible. The three rounds take
        // 30 ticks in all, so the reservation is still live in the last one.
        port_table[1].last_time = reserved_at;
        auto f = make_frame(*h.from, h.cmd, 2, 1, "b");
        ASSERT_TRUE(driver.inject(f.data(), f.size()));
        ASSERT_EQ(2, spare_state.load());
        dispatch_frames();
        EXPECT_EQ(HOLD, frame_cmd(take_reply().data()));
        EXPECT_EQ(h.renews, port_table[1].last_time != reserved_at) << int(h.cmd);
        // Being held must not reserve lpt1 for the station that asked for it.
        EXPECT_EQ(0, port_table[0].active);
    }
}

TEST_F(dispatch, EmptyCallOnlyClearsAttention) {
    start(3);
    // Set by hand with no frame queued, as if the dispatcher had been called for nothing.
    attention.store(1);
    uint16_t before = free_count;
    dispatch_frames();
    EXPECT_EQ(0, attention.load());
    EXPECT_EQ(before, free_count);
    EXPECT_TRUE(driver.sent.empty());
}

}  // namespace
