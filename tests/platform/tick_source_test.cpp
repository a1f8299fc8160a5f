// The tick thread raises vector 0x1C until it is stopped.
#include "platform/tick_source.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>

#include "pc/vectors.h"

namespace {

std::atomic<int> ticks{0};
void count_tick() {
    ++ticks;
}

void sleep_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

TEST(TickSource, RaisesTheTimerVectorUntilStopped) {
    ticks = 0;
    pc_set_vector(TIMER_TICK_VECTOR, count_tick);
    ASSERT_TRUE(tick_source_start());
    EXPECT_TRUE(tick_source_running());
    EXPECT_TRUE(tick_source_start());  // already running: nothing more
    for (int i = 0; i < 200 && ticks.load() < 3; ++i) sleep_ms(10);
    tick_source_stop();
    EXPECT_FALSE(tick_source_running());
    int seen = ticks.load();
    EXPECT_GE(seen, 3);
    sleep_ms(120);  // two tick periods
    EXPECT_EQ(ticks.load(), seen) << "a tick came after the stop";
    pc_set_vector(TIMER_TICK_VECTOR, nullptr);
}

TEST(TickSource, RaisesNoTickWhileNoneIsWantedAndGoesOnWhenOneIs) {
    ticks = 0;
    pc_set_vector(TIMER_TICK_VECTOR, count_tick);
    ASSERT_TRUE(tick_source_start());
    for (int i = 0; i < 200 && ticks.load() < 1; ++i) sleep_ms(10);
    tick_source_want(false);
    sleep_ms(60);  // a tick already on its way may still come
    int parked = ticks.load();
    sleep_ms(200);  // about four tick periods
    EXPECT_EQ(ticks.load(), parked) << "a tick came while none was wanted";
    tick_source_want(true);
    for (int i = 0; i < 200 && ticks.load() < parked + 2; ++i) sleep_ms(10);
    EXPECT_GE(ticks.load(), parked + 2);
    tick_source_want(false);
    tick_source_stop();  // a parked thread stops too
    EXPECT_FALSE(tick_source_running());
    pc_set_vector(TIMER_TICK_VECTOR, nullptr);
}

TEST(TickSource, FireRaisesOneTickInTheCallersThread) {
    ticks = 0;
    pc_set_vector(TIMER_TICK_VECTOR, count_tick);
    tick_fire();
    tick_fire();
    EXPECT_EQ(ticks.load(), 2);
    pc_set_vector(TIMER_TICK_VECTOR, nullptr);
}

}  // namespace
