// The tick clock and wait_ticks on a frozen clock, midnight included.
#include "console/ticks.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>

#include "pc/bios_clock.h"

namespace {

// Sets the tick clock to chosen values and checks reading, differences and waits around midnight,
// where the count falls back to 0. TearDown releases the clock, because the RealClock tests at the
// end need the one that runs by itself.
class FrozenClock : public ::testing::Test {
  protected:
    void TearDown() override { pc_clock_release(); }
};

TEST_F(FrozenClock, ClockTicksFallsBackAfterMidnight) {
    pc_clock_set(TICKS_PER_DAY - 2);
    EXPECT_EQ(clock_ticks(), 0x1800AEu);
    pc_clock_advance(1);
    EXPECT_EQ(clock_ticks(), 0x1800AFu);
    pc_clock_advance(1);
    EXPECT_EQ(clock_ticks(), 0u);
    pc_clock_advance(5);
    EXPECT_EQ(clock_ticks(), 5u);
}

TEST(TicksSince, CorrectsAcrossMidnight) {
    // Across midnight the plain difference is negative and a day is added: 26 - (TICKS_PER_DAY -
    // 10) + TICKS_PER_DAY = 36. Equal readings mean 0, not a whole day.
    struct {
        uint32_t earlier, later;
        int32_t elapsed;
    } cases[] = {
        {100, 150, 50},
        {7, 7, 0},
        {TICKS_PER_DAY - 10, 26, 36},
        {TICKS_PER_DAY - 1, 0, 1},
        {0, TICKS_PER_DAY - 1, static_cast<int32_t>(TICKS_PER_DAY - 1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ticks_since(c.earlier, c.later), c.elapsed) << c.earlier << " -> " << c.later;
}

TEST_F(FrozenClock, WaitAcrossMidnightLastsExactlyItsTicks) {
    uint32_t start = TICKS_PER_DAY - 10;
    pc_clock_set(start);
    // Nothing else moves the frozen clock, so the wait must advance it itself; otherwise it would
    // not return.
    wait_ticks(36);
    EXPECT_EQ(clock_ticks(), 26u);
    EXPECT_EQ(ticks_since(start, clock_ticks()), 36);
}

TEST_F(FrozenClock, WaitOfNothingOrLessReturnsAtOnce) {
    for (int16_t n : {int16_t{0}, int16_t{-5}, int16_t{-32768}}) {
        pc_clock_set(1000);
        wait_ticks(n);
        EXPECT_EQ(clock_ticks(), 1000u) << "n = " << n;
    }
}

TEST_F(FrozenClock, WaitOfOneAndOfTheMostTicks) {
    pc_clock_set(500);
    wait_ticks(1);
    EXPECT_EQ(clock_ticks(), 501u);
    pc_clock_set(TICKS_PER_DAY - 100);
    wait_ticks(32767);
    // The first 100 ticks lead up to midnight, and the other 32667 are counted from 0.
    EXPECT_EQ(clock_ticks(), 32767u - 100u);
}

TEST(RealClock, WaitSleepsAtLeastItsTicks) {
    uint32_t start = clock_ticks();
    wait_ticks(2);
    EXPECT_GE(ticks_since(start, clock_ticks()), 2);
    EXPECT_LT(clock_ticks(), TICKS_PER_DAY);
}

// The real clock counts 1,193,182 / 65536 ticks a second since local midnight.
TEST(RealClock, TicksAreTheTimeOfDay) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint32_t ticks = pc_bios_ticks();
    tm local;
    localtime_r(&now.tv_sec, &local);
    double day = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + now.tv_nsec / 1e9;
    // At this rate 24 hours come to about 1573042.7 ticks, slightly more than TICKS_PER_DAY
    // (0x1800B0, or 1573040), so the last moments of a day already wrap.
    double want = std::fmod(day * 1193182.0 / 65536.0, double(TICKS_PER_DAY));
    double off = std::fabs(double(ticks) - want);
    // Across midnight one side has started again; a tick either way for the reads' gap.
    EXPECT_LE(std::min(off, double(TICKS_PER_DAY) - off), 1.5) << ticks << " against " << want;
}

}  // namespace
