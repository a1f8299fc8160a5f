// The load-meter timer: every 18 ticks the tick handler moves the main loop's pass
// count into `loops_last_second` and raises `attention`.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint16_t> loop_count;
extern std::atomic<uint16_t> loops_last_second;
extern uint16_t tick_countdown;  // ticks until the next snapshot; 0 at start

void timer_hook();
void timer_unhook();
// The handler at vector 0x1C; chains to the vector it replaced.
void timer_tick();
