// The two output pumps against fake printers.
#include <array>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "tests/lpt/lpt_fixture.h"

namespace {

using LptPumps = LptTest;

// Gives n consecutive values from `first`, so a printed byte shows its place in the data. The
// values wrap after 255, which the 300-byte test reaches.
std::vector<uint8_t> bytes(int n, uint8_t first = 1) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Raises attention from another thread, as the tick source would, after `ms`.
struct later_attention {
    explicit later_attention(int ms)
        : t([ms] {
              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
              attention_set();
          }) {}
    // Joining here means that the thread has ended when the enclosing block closes, so no late
    // attention_set can reach the next test.
    ~later_attention() { t.join(); }
    std::thread t;
};

TEST_F(LptPumps, AllIdleReturnsAfterOnePassWithoutOutput) {
    auto f = fakes({0, 1, 2});
    lpt_pump_all();
    for (printer_fake* p : f) {
        // A port without work is not even polled for its status.
        EXPECT_EQ(p->status_reads, 0);
        EXPECT_TRUE(p->data_writes.empty());
        EXPECT_TRUE(p->control_writes.empty());
    }
    EXPECT_EQ(print_left[0], -1);
}

TEST_F(LptPumps, AllStopsAtAFinishedFrameBeforeLaterPorts) {
    auto f = fakes({0, 1, 2});
    auto a = bytes(2), c = bytes(3, 50);
    uint8_t b = 0;
    load(0, a.data(), 2);
    // A length of 0 marks a finished frame, unlike the -1 of an idle port.
    load(1, &b, 0);
    load(2, c.data(), 3);
    lpt_pump_all();
    // Port 0 sends one byte, then the pump meets the finished frame on port 1 and returns, so port
    // 2 never gets its turn.
    EXPECT_EQ(f[0]->printed, std::vector<uint8_t>{1});
    EXPECT_EQ(print_left[0], 1);
    EXPECT_EQ(print_ptr[0], a.data() + 1);
    EXPECT_EQ(print_left[1], 0);
    EXPECT_TRUE(f[2]->data_writes.empty());
    EXPECT_EQ(print_left[2], 3);
    EXPECT_EQ(print_ptr[2], c.data());
}

TEST_F(LptPumps, AllSharesOneBytePerPortPerPass) {
    auto f = fakes({0, 2});
    auto a = bytes(3), c = bytes(5, 100);
    load(0, a.data(), 3);
    load(2, c.data(), 5);
    lpt_pump_all();
    // Three passes serve both; the fourth stops at port 0's finished frame.
    EXPECT_EQ(f[0]->printed, a);
    EXPECT_EQ(f[2]->printed, (std::vector<uint8_t>{100, 101, 102}));
    EXPECT_EQ(print_left[0], 0);
    // Port 2 sent one byte in each of three passes: 5 - 3 = 2 left, and its pointer moved on by 3.
    EXPECT_EQ(print_left[2], 2);
    EXPECT_EQ(print_ptr[2], c.data() + 3);
    EXPECT_EQ(f[0]->control_writes, (std::vector<uint8_t>{0x0D, 0x0C, 0x0D, 0x0C, 0x0D, 0x0C}));
}

TEST_F(LptPumps, AllReturnsAtAttentionBetweenPasses) {
    auto f = fakes({0});
    auto a = bytes(10);
    load(0, a.data(), 10);
    // Attention is already set before the call, yet one byte goes out: the pump looks at it after
    // a pass, not before the first.
    attention.store(1);
    lpt_pump_all();
    EXPECT_EQ(f[0]->printed, std::vector<uint8_t>{1});
    EXPECT_EQ(print_left[0], 9);
}

TEST_F(LptPumps, AllKeepsPollingANeverReadyPrinterUntilAttention) {
    auto f = fakes({0, 1});
    f[0]->status = PRINTER_BUSY;
    f[1]->status = 0xC8;  // not selected
    auto a = bytes(5), b = bytes(5);
    load(0, a.data(), 5);
    load(1, b.data(), 5);
    {
        // Neither printer ever becomes ready and no frame is finished, so attention is the only
        // thing that ends this call.
        later_attention soon(30);
        lpt_pump_all();
    }
    // How many polls fit into the wait depends on timing, so the test asks only for more than one.
    EXPECT_GT(f[0]->status_reads, 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(f[i]->data_writes.empty());
        EXPECT_EQ(print_left[i], 5);
    }
    EXPECT_EQ(print_ptr[0], a.data());
}

TEST_F(LptPumps, BothSkipAPortThatIsAbsent) {
    auto f = fakes({1, 2});
    auto a = bytes(5), b = bytes(2), c = bytes(4);
    load(0, a.data(), 5);  // no port 0: its data is never sent
    load(1, b.data(), 2);
    lpt_pump_all();
    // The pump returns once port 1 is finished, although port 0 still shows 5 bytes left.
    EXPECT_EQ(f[1]->printed, b);
    EXPECT_EQ(print_left[0], 5);
    EXPECT_EQ(print_ptr[0], a.data());

    // Port 1 now holds a finished frame. lpt_pump_all would stop there, but lpt_pump_one passes
    // over it and over the absent port 0 and serves port 2.
    load(1, b.data(), 0);
    load(2, c.data(), 4);
    lpt_pump_one();
    EXPECT_EQ(f[2]->printed, c);
    EXPECT_EQ(print_left[2], 0);
    EXPECT_EQ(print_left[0], 5);
}

TEST_F(LptPumps, OneWithAttentionSetSendsTheWholeRestToAReadyPrinter) {
    auto f = fakes({0, 1});
    auto a = bytes(300);
    load(1, a.data() + 100, 200);
    // Attention does not stop a printer that stays ready: all 200 bytes go out, and the pointer
    // ends at 100 + 200 = 300.
    attention.store(1);
    lpt_pump_one();
    EXPECT_EQ(f[1]->printed, std::vector<uint8_t>(a.begin() + 100, a.end()));
    EXPECT_EQ(print_left[1], 0);
    EXPECT_EQ(print_ptr[1], a.data() + 300);
    EXPECT_TRUE(f[0]->data_writes.empty());
}

TEST_F(LptPumps, OneLeavesTheWaitingByteForTheNextCall) {
    auto f = fakes({2})[2];
    auto a = bytes(8);
    load(2, a.data(), 8);
    f->busy_after = 3;
    attention.store(1);
    lpt_pump_one();
    EXPECT_EQ(f->printed, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(f->data_writes.back(), 4);  // on the data lines, not strobed
    // Byte 4 was put on the data lines but still counts as unsent: 8 - 3 = 5 left and the pointer
    // stays on it, so the next call starts with it again.
    EXPECT_EQ(print_left[2], 5);
    EXPECT_EQ(print_ptr[2], a.data() + 3);

    f->status = PRINTER_READY;
    attention.store(0);
    lpt_pump_one();
    EXPECT_EQ(f->printed, a);  // the waiting byte once, then the rest
    // The first call wrote 4 data bytes and the second 5, because byte 4 is written in both; 9
    // writes give 8 printed bytes.
    EXPECT_EQ(f->data_writes.size(), 9u);
    EXPECT_EQ(print_left[2], 0);
}

TEST_F(LptPumps, OneWaitsOutABusySpellWithoutAttention) {
    auto f = fakes({0})[0];
    auto a = bytes(4);
    load(0, a.data(), 4);
    f->busy_reads = 20;
    lpt_pump_one();
    EXPECT_EQ(f->printed, a);
    // The 20 busy reads come on top of one ready read for each of the 4 bytes.
    EXPECT_EQ(f->status_reads, 24);
}

TEST_F(LptPumps, OneReturnsWhenAttentionComesWhileItWaits) {
    auto f = fakes({0})[0];
    auto a = bytes(4);
    load(0, a.data(), 4);
    // The printer goes busy after one byte, so the pump is already waiting when the other thread
    // raises attention.
    f->busy_after = 1;
    {
        later_attention soon(30);
        lpt_pump_one();
    }
    EXPECT_EQ(f->printed, std::vector<uint8_t>{1});
    EXPECT_EQ(print_left[0], 3);
    EXPECT_EQ(print_ptr[0], a.data() + 1);
}

TEST_F(LptPumps, OneServesOnlyTheFirstPortWithWork) {
    auto f = fakes({0, 1, 2});
    auto b = bytes(3), c = bytes(3);
    load(1, b.data(), 3);
    load(2, c.data(), 3);
    // Port 0 is idle, so port 1 is the first with work. The call ends when that port is empty and
    // does not go on to port 2.
    lpt_pump_one();
    EXPECT_EQ(f[1]->printed, b);
    EXPECT_TRUE(f[2]->data_writes.empty());
    EXPECT_EQ(print_left[2], 3);
}

}  // namespace
