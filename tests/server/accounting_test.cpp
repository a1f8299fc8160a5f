// What the dispatcher counts for the metrics and the stations' account, frame by frame.
#include <gtest/gtest.h>

#include "server/stations.h"
#include "server/tally.h"
#include "tests/server/core_fixture.h"

namespace {

// The tally and the station list are globals that start() doesn't touch, so SetUp clears them, or
// counts from an earlier test would leak into the next.
class accounting : public core_fixture {
  protected:
    void SetUp() override {
        tally = {};
        stations_reset();
    }
    const station_record* heard(const station& s) {
        for (const station_record& r : stations_list()) {
            if (std::memcmp(r.address, s.data(), 6) == 0) return &r;
        }
        return nullptr;
    }
};

TEST_F(accounting, FramesAreCountedByKindAndRefusalsBesideThem) {
    start(30);
    deliver(make_frame(STATION_A, 1, 10, 4, "data"));  // takes lpt2
    deliver(make_frame(STATION_A, 1, 11, 4, "data"));
    // Frame 11 was the last one taken, so 12 is due and 13 leaves a gap.
    deliver(make_frame(STATION_A, 1, 13, 4, "data"));  // out of sequence: dropped
    deliver(make_frame(STATION_B, 1, 1, 4, "data"));   // lpt2 is A's: BUSY
    deliver(make_frame(STATION_B, QUERY, 0, 2, "HP"));
    deliver(make_frame(STATION_B, SCREEN_REQUEST, 0, 0));
    deliver(make_frame(STATION_B, 0x4F, 0, 0));  // no such command
    const int print = static_cast<int>(frame_kind::print);
    // Received counts refused frames too: three from A and one from B make 4, of which the gap and
    // the BUSY make 2 refused.
    EXPECT_EQ(tally.received[print], 4u);
    EXPECT_EQ(tally.refused[print], 2u);
    EXPECT_EQ(tally.busy_sent, 1u);
    EXPECT_EQ(tally.hold_sent, 0u);
    EXPECT_EQ(tally.received[static_cast<int>(frame_kind::query)], 1u);
    EXPECT_EQ(tally.received[static_cast<int>(frame_kind::screen)], 1u);
    EXPECT_EQ(tally.received[static_cast<int>(frame_kind::other)], 1u);
    EXPECT_EQ(tally.refused[static_cast<int>(frame_kind::other)], 1u);
    EXPECT_EQ(tally.refused[static_cast<int>(frame_kind::query)], 0u);

    // Seven frames came from two addresses, which gives one record per address and not per frame.
    ASSERT_EQ(stations_list().size(), 2u);
    const station_record* b = heard(STATION_B);
    ASSERT_NE(b, nullptr);
    // B sent four frames, but the screen request, the print frame and the unknown command don't
    // count as queries.
    EXPECT_EQ(b->queries, 1u);
    EXPECT_EQ(heard(STATION_A)->queries, 0u);
    EXPECT_GE(b->last_seen, b->first_seen);
}

TEST_F(accounting, StationsBeyondTheBoundAreOnlyCounted) {
    for (uint32_t i = 0; i < STATIONS_MAX + 5; ++i) {
        // The counter is spread over three bytes, so each pass of the loop has an address of its
        // own.
        uint8_t a[6] = {0x02, 0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                        static_cast<uint8_t>(i), 0x01};
        stations_heard(a, false);
        stations_heard(a, true);
    }
    EXPECT_EQ(stations_list().size(), STATIONS_MAX);
    // Five stations are over the bound and each is heard twice, so 10 counts calls and not
    // distinct stations.
    EXPECT_EQ(stations_dropped(), 10u);
    EXPECT_EQ(stations_list().front().queries, 1u);
    // This is the address built for i = 0, which the front record holds.
    uint8_t first[6] = {0x02, 0, 0, 0, 0, 0x01};
    stations_printed(first, 4096);
    EXPECT_EQ(stations_list().front().jobs, 1u);
    EXPECT_EQ(stations_list().front().bytes, 4096u);
}

}  // namespace
