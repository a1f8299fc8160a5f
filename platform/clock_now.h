// This machine's clocks, read for time-outs and intervals: CLOCK_MONOTONIC, or its
// cheaper CLOCK_MONOTONIC_COARSE where a few milliseconds do not matter.
#pragma once

#include <time.h>

#include <cstdint>

inline int64_t clock_now_ns(clockid_t clock = CLOCK_MONOTONIC) {
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

inline int64_t clock_now_ms(clockid_t clock = CLOCK_MONOTONIC) {
    return clock_now_ns(clock) / 1000000;
}
