// Clock services: the tick count since midnight and a wait on it.
#pragma once

#include <cstdint>

#include "pc/bios_clock.h"  // TICKS_PER_DAY

// BIOS ticks since midnight, 0 to 0x1800AF.
uint32_t clock_ticks();
// Returns once at least n ticks have passed since the call; n <= 0 returns at once.
void wait_ticks(int16_t n);
// later - earlier in ticks, across midnight.
int32_t ticks_since(uint32_t earlier, uint32_t later);
