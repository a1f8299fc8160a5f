// A gathering port: strobed bytes collect in the block, busy only when it is full and
// the device takes no more, and nothing is lost or sent twice.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "printers/backend.h"
#include "tests/lpt/lpt_fixture.h"

namespace {

// A device that takes `room` more bytes, or fails as told.
class script_sink final : public printer_backend {
  public:
    bool registers() const override { return false; }
    // Only the off state makes the open fail. Paper out and error still open, so a test meets them
    // through write and check instead.
    printer_io open() override {
        ++opens;
        return state == printer_io::off ? printer_io::off : printer_io::ok;
    }
    // A part taken is a success, and would_block is returned when nothing fits: with room 10 and
    // 100 bytes offered, the first call takes 10 and returns ok, the next takes 0 and would block.
    // The writes counter includes refused calls.
    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        ++writes;
        taken = 0;
        if (state != printer_io::ok) return state;
        taken = std::min(n, room);
        room -= taken;
        got.insert(got.end(), p, p + taken);
        if (kept) kept->insert(kept->end(), p, p + taken);
        return taken ? printer_io::ok : printer_io::would_block;
    }
    printer_io check() override { return state; }

    printer_io state = printer_io::ok;
    std::size_t room = SIZE_MAX;
    std::vector<uint8_t> got;
    std::vector<uint8_t>* kept = nullptr;  // a copy that outlives the sink
    int writes = 0, opens = 0;
};

class PrinterGather : public LptTest {
  protected:
    // The port owns the sink; the pointer returned is just for looking in and must not be used
    // once the port has closed or been given another backend.
    script_sink* install(int port) {
        auto s = std::make_unique<script_sink>();
        script_sink* raw = s.get();
        printer_install(port, std::move(s));
        lpt_load_ports();
        return raw;
    }
};

// The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0 while byte 256 is 1. A block
// sent twice or put in the wrong place therefore does not compare equal.
std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
}

TEST_F(PrinterGather, BytesGoOutInBlocksWhenThePumpReturns) {
    script_sink* s = install(0);
    auto data = pattern(30000);
    load(0, data.data(), 30000);
    lpt_pump_one();
    EXPECT_EQ(s->got, data);
    // The frame must first gather in the block and then leave in one call, not byte by byte.
    EXPECT_EQ(s->writes, 1);
    EXPECT_EQ(print_left[0], 0);
}

TEST_F(PrinterGather, BusyOnlyWhenTheBlockIsFullAndTheDeviceWouldBlock) {
    script_sink* s = install(1);
    s->room = 1000;
    auto data = pattern(PRINTER_BLOCK + 1000 + 500);
    std::size_t sent = 0;
    attention.store(1);
    // The main loop's way: load a frame, pump, take the next when it is done.
    while (sent < data.size()) {
        // A frame's count is a signed 16-bit number, so the data, which is longer, has to be cut
        // into frames of at most 20000.
        int16_t n = static_cast<int16_t>(std::min<std::size_t>(20000, data.size() - sent));
        load(1, data.data() + sent, n);
        lpt_pump_one();
        sent += n - print_left[1];
        // Bytes left after a pump mean that the port went busy in the middle of the frame. The
        // count sent then ends inside it, and print_ptr must point at the first byte not taken.
        if (print_left[1] > 0) break;
        EXPECT_EQ(lpt_ready(1), 1);
    }
    // The device took 1000, the block holds a full load; the rest waits in the frame.
    EXPECT_EQ(sent, 1000 + PRINTER_BLOCK);
    EXPECT_EQ(lpt_ready(1), 0);
    EXPECT_EQ(lpt_paper_out(1), 0);
    // The refused 'x' must leave no trace; if it were stored all the same, the comparison of the
    // whole data at the end would fail.
    EXPECT_EQ(lpt_write_byte(1, 'x'), 0);
    EXPECT_EQ(print_ptr[1], data.data() + sent);

    s->room = SIZE_MAX;
    attention.store(0);
    while (sent < data.size()) {
        // The rest of the interrupted frame goes first. Loading anew while bytes are left would
        // replace the port's frame.
        if (print_left[1] <= 0) {
            int16_t n = static_cast<int16_t>(std::min<std::size_t>(20000, data.size() - sent));
            load(1, data.data() + sent, n);
        }
        int16_t before = print_left[1];
        lpt_pump_one();
        sent += before - print_left[1];
    }
    EXPECT_EQ(s->got, data);
}

TEST_F(PrinterGather, OffDeviceIsNotReadyAndKeepsItsBytes) {
    script_sink* s = install(2);
    auto data = pattern(100);
    load(2, data.data(), 100);
    s->state = printer_io::off;  // goes away after taking the bytes into the block
    lpt_pump_one();
    // The frame counts as done although the device is off, because the block has taken its bytes;
    // from here on they exist only there.
    EXPECT_EQ(print_left[2], 0);
    EXPECT_EQ(lpt_ready(2), 0);
    EXPECT_EQ(lpt_init(2), 0);
    s->state = printer_io::ok;
    EXPECT_EQ(lpt_init(2), 1);  // the initialise opens it again at once
    EXPECT_EQ(lpt_ready(2), 1);
    EXPECT_EQ(s->got, data);
}

TEST_F(PrinterGather, PaperOutAndErrorShowInTheStatus) {
    script_sink* s = install(0);
    s->state = printer_io::paper_out;
    EXPECT_EQ(lpt_write_byte(0, 'a'), 1);  // taken into the block, then the device says so
    EXPECT_EQ(lpt_paper_out(0), 1);
    EXPECT_EQ(lpt_ready(0), 0);
    EXPECT_EQ(lpt_init(0), 0);
    s->state = printer_io::error;
    EXPECT_EQ(lpt_init(0), 0);
    // Paper out is no longer reported once the device gives a plain error, but the port stays not
    // ready.
    EXPECT_EQ(lpt_paper_out(0), 0);
    EXPECT_EQ(lpt_ready(0), 0);
    s->state = printer_io::ok;
    EXPECT_EQ(lpt_init(0), 1);
    EXPECT_EQ(s->got, std::vector<uint8_t>{'a'});
}

TEST_F(PrinterGather, PumpAllSharesGatheringPorts) {
    script_sink* a = install(0);
    script_sink* b = install(1);
    auto x = pattern(500), y = pattern(700);
    load(0, x.data(), 500);
    load(1, y.data(), 700);
    lpt_pump_all();
    EXPECT_EQ(a->got, x);
    EXPECT_EQ(b->got, std::vector<uint8_t>(y.begin(), y.begin() + 500));
    // The shared pump returns when port 0's frame is finished after 500 bytes each, leaving 700 -
    // 500 on port 1.
    EXPECT_EQ(print_left[1], 200);
}

TEST_F(PrinterGather, PumpAllStopsWhereTheByteByBytePassesWouldStop) {
    // {count of port 0, count of port 2, bytes port 0 sends, bytes port 2 sends}
    const int cases[][4] = {
        {300, 100, 101, 100}, {100, 300, 100, 100}, {2, 2, 2, 2}, {1000, -1, 1000, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << " and " << c[1]);
        script_sink* a = install(0);
        script_sink* b = install(2);
        auto x = pattern(1000), y = pattern(1000);
        load(0, x.data(), static_cast<int16_t>(c[0]));
        load(2, y.data(), static_cast<int16_t>(c[1]));
        // In the byte-by-byte order each pass offers port 0 a byte, then port 2, and ends at the
        // first port found finished. With 300 and 100, both send 100; in the next pass port 0
        // sends one more before port 2 is found at 0, hence 101. With 100 and 300, port 0 is found
        // finished first, so port 2 stops at 100. A count of -1 means no frame, and that port does
        // not stop the other.
        lpt_pump_all();
        EXPECT_EQ(a->got.size(), static_cast<std::size_t>(c[2]));
        EXPECT_EQ(b->got.size(), static_cast<std::size_t>(c[3]));
        EXPECT_EQ(print_left[0], c[0] - c[2]);
        EXPECT_EQ(print_ptr[0], x.data() + c[2]);
        EXPECT_TRUE(std::equal(a->got.begin(), a->got.end(), x.begin()));
        EXPECT_TRUE(std::equal(b->got.begin(), b->got.end(), y.begin()));
    }
}

TEST_F(PrinterGather, PumpAllReadsABusyPortOncePerRunOfPassesNotPerByteOfAnother) {
    // Port 0's device takes nothing more and its block is full; port 2's takes all.
    script_sink* a = install(0);
    script_sink* b = install(2);
    a->room = 0;
    auto full = pattern(PRINTER_BLOCK);
    attention.store(1);
    // Each load hands over 16384 bytes, so PRINTER_BLOCK has to be a multiple of that, or the last
    // frame would reach past the data.
    for (std::size_t at = 0; at < full.size(); at += 16384) {
        load(0, full.data() + at, 16384);
        lpt_pump_one();
    }
    ASSERT_EQ(lpt_ready(0), 0);
    attention.store(0);
    auto x = pattern(100), y = pattern(3000);
    load(0, x.data(), 100);
    load(2, y.data(), 3000);
    // Filling the block has already cost some refused writes, so only the increase from here is
    // compared.
    const int writes = a->writes;
    lpt_pump_all();
    EXPECT_EQ(b->got, y);
    EXPECT_EQ(print_left[2], 0);
    EXPECT_EQ(print_left[0], 100);
    EXPECT_TRUE(a->got.empty());
    // A status read, which tries the device, per 256 passes at most: not 3000 of them.
    EXPECT_LE(a->writes - writes, 3000 / 256 + 3);
}

TEST_F(PrinterGather, PumpAllStopsAtAFinishedFrameOfAnotherPort) {
    script_sink* a = install(0);
    install(1);
    auto x = pattern(300);
    uint8_t none = 0;
    load(0, x.data(), 300);
    // A count of 0 is a frame just finished, not an absent one. Port 0 gets its one byte in before
    // the pass reaches port 1 and stops.
    load(1, &none, 0);
    lpt_pump_all();
    EXPECT_EQ(a->got.size(), 1u);
    EXPECT_EQ(print_left[0], 299);
}

TEST_F(PrinterGather, AnIdlePumpStillSendsAHeldUpTail) {
    for (void (*pump)() : {lpt_pump_one, lpt_pump_all}) {
        script_sink* s = install(0);
        s->room = 10;
        auto data = pattern(100);
        load(0, data.data(), 100);
        lpt_pump_one();
        EXPECT_EQ(print_left[0], 0);
        EXPECT_EQ(s->got.size(), 10u);
        EXPECT_TRUE(printer_pending());
        // Takes the frame away, so the pump finds no new bytes and the 90 in the block are its
        // only work.
        print_left[0] = -1;
        s->room = SIZE_MAX;
        pump();
        EXPECT_EQ(s->got, data);
        EXPECT_FALSE(printer_pending());
    }
}

// Held for a fuller write: what the server sets for its ports.
class PrinterGatherHeld : public PrinterGather {
  protected:
    static constexpr uint32_t AT_ONCE = 4000;
    static constexpr int WAIT_MS = 40;
    void SetUp() override {
        PrinterGather::SetUp();
        // Comes after the base set-up and is undone in TearDown: the setting is not tied to a port
        // or a test, so left in place it would hold back the writes that other tests expect at
        // once.
        printer_gather(AT_ONCE, WAIT_MS);
    }
    void TearDown() override {
        printer_gather(0, 0);
        PrinterGather::TearDown();
    }
    // The main loop's way: each frame loaded once the last is done, then pumped.
    void feed(int port, std::vector<uint8_t>& data, std::size_t frame) {
        for (std::size_t at = 0; at < data.size(); at += frame) {
            auto n = static_cast<int16_t>(std::min(frame, data.size() - at));
            load(port, data.data() + at, n);
            lpt_pump_one();
            ASSERT_EQ(print_left[port], 0);
        }
        print_left[port] = -1;
    }
};

TEST_F(PrinterGatherHeld, FramesGatherIntoOneWriteOfTheSizeAskedFor) {
    script_sink* s = install(0);
    auto data = pattern(3 * 1500);
    feed(0, data, 1500);
    // After two frames 3000 bytes wait, below the 4000 of AT_ONCE; the third makes 4500, and all
    // of it leaves in one write.
    EXPECT_EQ(s->writes, 1) << "two frames wait, the third makes the block big enough";
    EXPECT_EQ(s->got, data);
    EXPECT_EQ(printer_gather_wait_ms(), -1);
}

TEST_F(PrinterGatherHeld, GatheredAsBigAsTheBlockEachFullBlockIsOneWrite) {
    printer_gather(PRINTER_BLOCK, WAIT_MS);  // what the server sets
    script_sink* s = install(0);
    auto data = pattern(2 * PRINTER_BLOCK + 700);
    // The uneven frame size lets the end of a block fall inside a frame, so that a frame has to be
    // split between two writes.
    feed(0, data, 1493);
    EXPECT_EQ(s->writes, 2) << "a frame that fills the block has it written, then goes on";
    ASSERT_EQ(s->got.size(), 2 * PRINTER_BLOCK);
    EXPECT_TRUE(std::equal(s->got.begin(), s->got.end(), data.begin()));
    int wait = printer_gather_wait_ms();
    EXPECT_GT(wait, 0) << "the tail waits for more";
    EXPECT_LE(wait, WAIT_MS) << "but never longer than asked";
    std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_MS + 5));
    lpt_pump_one();
    EXPECT_EQ(s->got, data);
    EXPECT_EQ(s->writes, 3);
}

TEST_F(PrinterGatherHeld, ASmallTailIsWrittenOnceItHasWaitedItsTime) {
    script_sink* s = install(1);
    auto data = pattern(700);
    feed(1, data, 700);
    lpt_pump_one();
    EXPECT_EQ(s->writes, 0);
    int wait = printer_gather_wait_ms();
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, WAIT_MS);
    EXPECT_FALSE(lpt_ready(1) == 0) << "the port still takes bytes";
    std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_MS + 5));
    // The wait has three kinds of answer: a positive number of milliseconds still to go, 0 when
    // the tail is due now, and -1 when nothing is being held.
    EXPECT_EQ(printer_gather_wait_ms(), 0);
    lpt_pump_one();  // an idle pump, as on the main loop's next pass
    EXPECT_EQ(s->got, data);
    EXPECT_EQ(printer_gather_wait_ms(), -1);
}

TEST_F(PrinterGatherHeld, WhatWantsTheBytesOutWritesThemAtOnce) {
    struct {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"the job's end", [] { printer_job_end(2); }},
        {"the BIOS initialise", [] { lpt_init(2); }},
        {"the port's close", [] { printer_close_all(0); }},
    };
    for (const auto& c : cases) {
        // Each case needs a new sink, since the close in the last one destroys it.
        script_sink* s = install(2);
        printer_job job;
        job.name = "held";
        ASSERT_TRUE(printer_job_begin(2, job));
        auto data = pattern(300);
        feed(2, data, 300);
        ASSERT_EQ(s->writes, 0) << c.what;
        std::vector<uint8_t> got;
        // The bytes are compared through this copy because s may dangle once the action has run.
        s->kept = &got;  // the close ends the sink too
        c.act();
        EXPECT_EQ(got, data) << c.what;
        EXPECT_EQ(printer_gather_wait_ms(), -1) << c.what;
    }
}

TEST_F(PrinterGatherHeld, ADeviceThatWouldBlockIsNotHeldBack) {
    script_sink* s = install(0);
    s->room = 10;
    auto data = pattern(AT_ONCE + 500);
    // One frame of 4500 bytes is already above AT_ONCE, so a write is tried at once and what
    // remains waits on the device, not on the gathering time.
    feed(0, data, data.size());
    EXPECT_EQ(s->got.size(), 10u);
    EXPECT_TRUE(printer_pending());
    EXPECT_EQ(printer_gather_wait_ms(), -1) << "its wait is the device's, not the gathering's";
    s->room = 100;
    lpt_pump_one();
    EXPECT_EQ(s->got.size(), 110u) << "tried again on the next pass, however little it takes";
    s->room = SIZE_MAX;
    lpt_pump_one();
    EXPECT_EQ(s->got, data);
    EXPECT_FALSE(printer_pending());
}

}  // namespace
