// How much of the last second a thread spent working rather than sleeping.
//
// The sleeper reports each stretch of work as it ends (from its last wake-up to the
// start of its next sleep); the meter keeps them in slots of 50 ms over the last
// second, so a figure costs no more than twenty additions and is true to 5 % of a
// second whenever it is asked, however long the thread slept before.
#pragma once

#include <cstdint>

struct work_meter {
    static constexpr int64_t SLOT_NS = 50'000'000;
    static constexpr int SLOTS = 21;  // the second before `now`, and the slot it begins in
    int64_t slot_index[SLOTS];
    int64_t busy_ns[SLOTS];
    work_meter();
};

// Work from `from_ns` to `to_ns` (monotonic nanoseconds).
void work_meter_add(work_meter& m, int64_t from_ns, int64_t to_ns);
// The share of the second before `now_ns` that was work, in per cent, rounded down.
uint16_t work_meter_percent(const work_meter& m, int64_t now_ns);
