// The tick clock and the wait on it.
#include "console/ticks.h"

#include "pc/bios_clock.h"

// Reads the tick count and measures waits as differences from a start, across midnight.
uint32_t clock_ticks() {
    return pc_bios_ticks();
}

int32_t ticks_since(uint32_t earlier, uint32_t later) {
    int32_t diff = static_cast<int32_t>(later - earlier);
    // From 0x1800AE to 2 the difference is negative; adding a day gives 4.
    if (diff < 0) diff += static_cast<int32_t>(TICKS_PER_DAY);
    return diff;
}

void wait_ticks(int16_t n) {
    uint32_t start = clock_ticks();
    int32_t elapsed = 0;
    while (static_cast<int32_t>(n) > elapsed) {
        pc_tick_sleep();
        elapsed = ticks_since(start, clock_ticks());
    }
}
