// The BIOS tick clock: local time since midnight in ticks of 65536 / 1193182 s
// (about 18.2065 a second), 0 to 0x1800AF, back to 0 at midnight. The time of day is
// read once; the monotonic clock moves it on, so every interval measured in ticks is
// one of the monotonic clock, whether or not anything woke up to count the ticks.
//
// Tests freeze it with pc_clock_set and move it by hand; nothing in the system reads
// the time any other way.
#pragma once

#include <cstdint>

inline constexpr uint32_t TICKS_PER_DAY = 0x1800B0;

uint32_t pc_bios_ticks();

// Freezes the clock at `ticks` (taken modulo TICKS_PER_DAY).
void pc_clock_set(uint32_t ticks);
// Moves a frozen clock on by `n` ticks, across midnight when it comes to that.
void pc_clock_advance(uint32_t n);
// Back to the real clock.
void pc_clock_release();
bool pc_clock_frozen();

// Sleeps until the tick count may have changed: on the real clock until the next tick
// boundary, on a frozen clock it moves the clock on by one tick instead.
void pc_tick_sleep();
