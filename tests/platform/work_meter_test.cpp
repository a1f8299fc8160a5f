// The share of the last second spent working, from stretches of work at chosen times.
#include "platform/work_meter.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

constexpr int64_t MS = 1'000'000;
constexpr int64_t T0 = 7'000 * MS;  // far from 0

TEST(WorkMeter, ShareOfTheSecondBeforeNow) {
    struct {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> work;  // ms after T0
        int64_t now;                                    // ms after T0
        uint16_t percent;
    } cases[] = {
        {"nothing ever", {}, 1000, 0},
        {"asleep the whole second", {{0, 1000}}, 2500, 0},
        {"awake the whole second", {{0, 1000}}, 1000, 100},
        {"longer than a second", {{0, 5000}}, 5000, 100},
        {"a quarter in one stretch", {{700, 950}}, 1000, 25},
        {"many small stretches", {{100, 110}, {200, 210}, {300, 310}, {400, 420}}, 1000, 5},
        {"a stretch across slots", {{333, 777}}, 1000, 44},
        {"older than a second", {{0, 400}, {1500, 1600}}, 2200, 10},
        {"rounded down", {{500, 509}, {600, 600}}, 1000, 0},
        {"the window cuts a slot", {{0, 1000}}, 1525, 47},
    };
    // Each expected value is the work inside the 1000 ms before now, rounded down. For "the window
    // cuts a slot" the window runs from 525 to 1525, so 475 ms of the work count: 47.5 gives 47.
    // For "older than a second" it begins at 1200 and only the 100 ms from 1500 remain, which is
    // 10.
    for (const auto& c : cases) {
        work_meter m;
        for (auto [from, to] : c.work) work_meter_add(m, T0 + from * MS, T0 + to * MS);
        EXPECT_EQ(work_meter_percent(m, T0 + c.now * MS), c.percent) << c.what;
    }
}

TEST(WorkMeter, ASlotReusedAfterARoundHoldsOnlyItsNewWork) {
    work_meter m;
    work_meter_add(m, T0, T0 + 50 * MS);  // the slot that the ring gives again 21 slots on
    int64_t later = T0 + 21 * work_meter::SLOT_NS;
    work_meter_add(m, later, later + 10 * MS);
    // Only the 10 new milliseconds may count, which is 1 percent; had the slot kept its old 50,
    // the result would be 6.
    EXPECT_EQ(work_meter_percent(m, later + 50 * MS), 1);
}

TEST(WorkMeter, EmptyOrBackwardStretchesCountNothing) {
    work_meter m;
    work_meter_add(m, T0 + 500 * MS, T0 + 500 * MS);
    // Ends 200 ms before it starts; a plain subtraction would add a negative amount of work.
    work_meter_add(m, T0 + 600 * MS, T0 + 400 * MS);
    EXPECT_EQ(work_meter_percent(m, T0 + 1000 * MS), 0);
}

}  // namespace
