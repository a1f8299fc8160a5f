// Replies that wait for their moment in fixed slots; the main loop sends them when due.
#include "server/later.h"

#include <atomic>
#include <cstring>

#include "console/ticks.h"
#include "net/pd.h"
#include "net/pd_helpers.h"
#include "pc/vectors.h"
#include "platform/attention.h"
#include "proto/frame.h"

namespace {

constexpr int TICK_MS = 55;  // a clock tick, rounded up
constexpr int POLL_MS = 5;   // within the last tick: its end is not known more closely

struct later_reply {
    bool used = false;
    uint32_t from = 0;  // clock ticks when it was queued
    int16_t ticks = 0;
    uint64_t order = 0;
    uint16_t len = 0;
    uint8_t frame[QUERY_SEND_LEN];
};

later_reply slots[LATER_SLOTS];
uint64_t next_order = 0;
std::atomic<int> waiting{0};
pc_handler chained = nullptr;

// At every tick while a reply waits: a printer pump that waits for its printer returns,
// so the loop sends the reply on time.
void later_tick() {
    if (waiting.load() > 0) attention_set();
    if (chained) chained();
}

// Chained in front of whatever the tick vector holds; again after someone put back the
// vector that they had replaced.
void hook_tick() {
    pc_handler now = pc_get_vector(TIMER_TICK_VECTOR);
    if (now == later_tick) return;
    chained = now;
    pc_set_vector(TIMER_TICK_VECTOR, later_tick);
}

int32_t left_ticks(const later_reply& r, uint32_t now) {
    return r.ticks - ticks_since(r.from, now);
}

}  // namespace

bool later_send(const uint8_t* frame, uint16_t len, int16_t ticks) {
    if (len > QUERY_SEND_LEN) return false;
    hook_tick();
    for (later_reply& r : slots) {
        if (r.used) continue;
        r.used = true;
        r.from = clock_ticks();
        r.ticks = ticks;
        r.order = next_order++;
        r.len = len;
        std::memcpy(r.frame, frame, len);
        waiting.fetch_add(1);
        return true;
    }
    return false;
}

void later_run() {
    // Nothing waits: no clock to read (it is the loop's every pass).
    if (waiting.load() == 0) return;
    for (;;) {
        uint32_t now = clock_ticks();
        later_reply* first = nullptr;
        for (later_reply& r : slots) {
            if (r.used && left_ticks(r, now) <= 0 && (!first || r.order < first->order)) first = &r;
        }
        if (!first) return;
        send_pkt(first->frame, first->len);
        first->used = false;
        waiting.fetch_sub(1);
    }
}

int later_wait_ms() {
    if (waiting.load() == 0) return -1;
    uint32_t now = clock_ticks();
    int32_t soonest = -1;
    for (const later_reply& r : slots) {
        if (!r.used) continue;
        int32_t left = left_ticks(r, now);
        if (left <= 0) return 0;
        if (soonest < 0 || left < soonest) soonest = left;
    }
    if (soonest < 0) return -1;
    return soonest > 1 ? (soonest - 1) * TICK_MS : POLL_MS;
}

void later_reset() {
    for (later_reply& r : slots) r.used = false;
    waiting.store(0);
}
