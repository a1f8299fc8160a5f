// The reserve of free buffers against the fake driver: how far one port's backlog may
// grow, what the other ports and the requests still get, and a port without a printer.
#include "server/reserve.h"

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace {

class reserve : public core_fixture {
  protected:
    void TearDown() override {
        for (int p = 0; p < 3; ++p) reserve_set_printer(p, true);
        core_fixture::TearDown();
    }
    // Print data from `s` for `port` until a reply is not ACK: that reply's command.
    int fill(const station& s, int port, uint32_t& seq, int& taken) {
        for (taken = 0; taken < 1000; ++taken) {
            deliver(make_frame(s, static_cast<uint8_t>(PRINT_DATA + port), seq, 1, "x"));
            auto r = take_reply();
            if (r.empty() || frame_cmd(r.data()) != ACK)
                return r.empty() ? -1 : frame_cmd(r.data());
            ++seq;
        }
        return ACK;
    }
};

TEST_F(reserve, AStuckPortLeavesHalfAShareForEachOtherPortAndSomeForRequests) {
    start(60);  // port_quota 20: half a share 10, 3 kept for requests
    uint32_t seq_a = 1, seq_b = 1;
    int taken = 0;
    EXPECT_EQ(HOLD, fill(STATION_A, 0, seq_a, taken));
    EXPECT_EQ(60 - 3 - 10 - 10, taken);
    EXPECT_EQ(60 - 37, free_count);
    // The next port still reaches half its share, and the requests find their buffers.
    EXPECT_EQ(HOLD, fill(STATION_B, 1, seq_b, taken));
    EXPECT_EQ(10, taken);
    deliver(make_frame(STATION_B, QUERY, 9, 0, std::string("HP\0", 3)));
    EXPECT_EQ(0, frame_cmd(take_reply().data()));
    // An empty frame is never held, as the specified flow control has it.
    deliver(make_frame(STATION_A, PRINT_DATA, seq_a, 0));
    EXPECT_EQ(ACK, frame_cmd(take_reply().data()));
    expect_buffers_whole();
}

TEST_F(reserve, NoReserveIsKeptForAPortWithoutPrinter) {
    reserve_set_printer(1, false);
    reserve_set_printer(2, false);
    start(60);
    uint32_t seq = 1;
    int taken = 0;
    EXPECT_EQ(HOLD, fill(STATION_A, 0, seq, taken));
    EXPECT_EQ(60 - 3, taken);
}

TEST_F(reserve, PrintDataForAPortWithoutPrinterIsRefused) {
    reserve_set_printer(2, false);
    start(30);
    deliver(make_frame(STATION_A, PRINT_DATA + 2, 1, 5, "lost?"));
    auto r = take_reply();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(BUSY, frame_cmd(r.data()));
    EXPECT_EQ(BUSY_SEND_LEN, r.size());
    std::string text(reinterpret_cast<const char*>(frame_data(r.data())), frame_len(r.data()));
    EXPECT_EQ("Port lpt3 (STAR) has no printer.", text);
    EXPECT_EQ(0, port_table[2].buffered);
    EXPECT_EQ(0, port_table[2].active) << "no reservation for a port that cannot print";
    expect_buffers_whole();
}

}  // namespace
