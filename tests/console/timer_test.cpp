// The load-meter tick handler: snapshot timing, chaining and the vector it gives back.
#include "console/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pc/vectors.h"
#include "platform/attention.h"
#include "platform/tick_source.h"

namespace {

// Ticks are fired by hand through the timer vector, with previous_handler installed beneath the
// handler under test. A tick that takes a snapshot moves loop_count into loops_last_second, zeroes
// the count and raises attention; every tick is passed on. These two totals are atomic because the
// last test fires ticks from a second thread.
std::atomic<int> chained{0};
std::atomic<uint32_t> snapshot_total{0};

// Stands for whatever held vector 0x1C before the server: counts the ticks passed on.
void previous_handler() {
    ++chained;
    // The countdown reads 17 only on the tick that took a snapshot, so each snapshot is added once
    // although loops_last_second keeps its value on later ticks.
    if (tick_countdown == 17) snapshot_total += loops_last_second.load();  // a snapshot just now
}

class Timer : public ::testing::Test {
  protected:
    void SetUp() override {
        pc_set_vector(TIMER_TICK_VECTOR, previous_handler);
        chained = 0;
        snapshot_total = 0;
        loop_count = 0;
        loops_last_second = 0;
        attention = 0;
        // Hooking comes last because it remembers the vector it finds, which must already be
        // previous_handler.
        timer_hook();
    }
    void TearDown() override {
        timer_unhook();
        pc_set_vector(TIMER_TICK_VECTOR, nullptr);
        attention = 0;
    }
};

TEST_F(Timer, FirstTickAfterHookTakesASnapshot) {
    loop_count = 7;
    tick_fire();
    EXPECT_EQ(loops_last_second.load(), 7);
    EXPECT_EQ(loop_count.load(), 0);
    EXPECT_EQ(attention.load(), 1);
    EXPECT_EQ(chained.load(), 1);
}

TEST_F(Timer, NextSnapshotEighteenTicksLater) {
    tick_fire();
    loops_last_second = 0;  // the main loop has used it
    attention = 0;
    // These 17 ticks add 10 passes each without a snapshot, which gives the 170 that tick 19
    // reports.
    for (int tick = 2; tick <= 18; ++tick) {
        loop_count += 10;
        tick_fire();
        EXPECT_EQ(loops_last_second.load(), 0) << "tick " << tick;
        EXPECT_EQ(attention.load(), 0) << "tick " << tick;
    }
    tick_fire();  // tick 19: 18 after the first
    EXPECT_EQ(loops_last_second.load(), 170);
    EXPECT_EQ(loop_count.load(), 0);
    EXPECT_EQ(attention.load(), 1);
    EXPECT_EQ(chained.load(), 19);
}

TEST_F(Timer, UnhookRestoresExactlyTheVectorItFound) {
    EXPECT_EQ(pc_get_vector(TIMER_TICK_VECTOR), timer_tick);
    timer_unhook();
    EXPECT_EQ(pc_get_vector(TIMER_TICK_VECTOR), previous_handler);
    loop_count = 3;
    tick_fire();
    EXPECT_EQ(loop_count.load(), 3);
    EXPECT_EQ(loops_last_second.load(), 0);
    EXPECT_EQ(chained.load(), 1);
}

TEST_F(Timer, HookingTwiceDoesNotChainToItself) {
    // Were the second hook to save timer_tick as the previous vector, the next tick would call
    // itself without end.
    timer_hook();
    tick_fire();
    EXPECT_EQ(chained.load(), 1);
    timer_unhook();
    EXPECT_EQ(pc_get_vector(TIMER_TICK_VECTOR), previous_handler);
}

TEST(TimerDefault, UnhookGivesBackTheDefaultHandler) {
    pc_set_vector(TIMER_TICK_VECTOR, nullptr);
    timer_hook();
    tick_fire();
    timer_unhook();
    EXPECT_EQ(pc_get_vector(TIMER_TICK_VECTOR), pc_default_handler);
    attention = 0;
}

TEST_F(Timer, NoPassIsLostOrCountedTwice) {
    constexpr uint32_t PASSES = 500000;
    std::atomic<bool> done{false};
    std::thread ticks([&] {
        while (!done.load()) tick_fire();
    });
    for (uint32_t passes = 0; passes < PASSES;) {
        // Held below 65536 between snapshots, so one count never wraps.
        if (loop_count.load() < 60000) {
            // Only this thread adds to the count, so it cannot pass 60000 between the check and
            // the increment, while a snapshot may still zero it at any moment.
            ++loop_count;
            ++passes;
        } else {
            std::this_thread::yield();
        }
    }
    done = true;
    ticks.join();
    // Passes made since the last snapshot are still in loop_count, so both parts together must
    // give exactly PASSES. The join comes first, so no tick can move passes between the two reads.
    EXPECT_EQ(snapshot_total.load() + loop_count.load(), PASSES);
}

}  // namespace
