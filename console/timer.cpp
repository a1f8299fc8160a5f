// The load meter's tick handler at vector 0x1C.
#include "console/timer.h"

#include "platform/attention.h"
#include "pc/vectors.h"

std::atomic<uint16_t> loop_count{0};
std::atomic<uint16_t> loops_last_second{0};
uint16_t tick_countdown = 0;

namespace {
pc_handler old_timer_vector = nullptr;
bool hooked = false;
}  // namespace

void timer_tick() {
    if (tick_countdown == 0) {
        loops_last_second.store(loop_count.exchange(0));
        tick_countdown = 18;
        attention_set();
    }
    --tick_countdown;
    old_timer_vector();
}

void timer_hook() {
    // Hooking twice would chain the handler to itself.
    if (hooked) return;
    tick_countdown = 0;
    old_timer_vector = pc_get_vector(TIMER_TICK_VECTOR);
    pc_set_vector(TIMER_TICK_VECTOR, timer_tick);
    hooked = true;
}

void timer_unhook() {
    // Without a hook there is no vector to give back.
    if (!hooked) return;
    pc_set_vector(TIMER_TICK_VECTOR, old_timer_vector);
    hooked = false;
}
