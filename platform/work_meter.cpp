// Work over the last second, in slots.
#include "platform/work_meter.h"

#include <algorithm>

namespace {
constexpr int64_t SECOND_NS = 1'000'000'000;
}

work_meter::work_meter() {
    std::fill(slot_index, slot_index + SLOTS, -1);
    std::fill(busy_ns, busy_ns + SLOTS, 0);
}

void work_meter_add(work_meter& m, int64_t from_ns, int64_t to_ns) {
    if (to_ns <= from_ns || from_ns < 0) return;
    // Only the last SLOTS slots can still be asked about.
    int64_t last = (to_ns - 1) / work_meter::SLOT_NS;
    int64_t first = std::max(from_ns / work_meter::SLOT_NS, last - (work_meter::SLOTS - 1));
    for (int64_t k = first; k <= last; ++k) {
        int i = static_cast<int>(k % work_meter::SLOTS);
        if (m.slot_index[i] != k) {
            m.slot_index[i] = k;
            m.busy_ns[i] = 0;
        }
        int64_t begin = std::max(from_ns, k * work_meter::SLOT_NS);
        int64_t end = std::min(to_ns, (k + 1) * work_meter::SLOT_NS);
        m.busy_ns[i] += end - begin;
    }
}

uint16_t work_meter_percent(const work_meter& m, int64_t now_ns) {
    int64_t window_start = now_ns - SECOND_NS;
    int64_t busy = 0;
    for (int i = 0; i < work_meter::SLOTS; ++i) {
        int64_t k = m.slot_index[i];
        if (k < 0) continue;
        int64_t begin = k * work_meter::SLOT_NS;
        int64_t end = begin + work_meter::SLOT_NS;
        if (end <= window_start || begin >= now_ns) continue;
        if (begin >= window_start) {
            busy += m.busy_ns[i];  // whole, or the slot of `now`, which holds nothing later
        } else {
            // The slot the window's start cuts: its part inside, the work spread evenly.
            busy += m.busy_ns[i] * (end - window_start) / work_meter::SLOT_NS;
        }
    }
    busy = std::clamp<int64_t>(busy, 0, SECOND_NS);
    return static_cast<uint16_t>(busy * 100 / SECOND_NS);
}
