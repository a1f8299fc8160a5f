// The buffer queues, the pool fill and the receiver upcall.
#include "net/pkt_buffer.h"

#include <cstddef>
#include <mutex>
#include <new>

#include "pc/heap.h"

pkt_queue free_list{};
pkt_queue receive_queue{};
uint16_t free_count = 0;
pkt_buffer spare_buffer{};
std::atomic<uint16_t> spare_state{0};
std::atomic<uint32_t> frames_refused{0};

namespace {
// Stands for "interrupts off": held for a list update only, by both threads.
std::mutex queue_lock;
}  // namespace

pkt_buffer* buffer_of_frame(uint8_t* frame) {
    return reinterpret_cast<pkt_buffer*>(frame - offsetof(pkt_buffer, frame));
}

uint16_t queue_put(pkt_queue* q, pkt_buffer** b) {
    pkt_buffer* buf = *b;
    buf->link = nullptr;
    std::lock_guard<std::mutex> off(queue_lock);
    if (q->tail) {
        q->tail->link = buf;
        q->tail = buf;
    } else {
        q->head = buf;
        q->tail = buf;
    }
    return 1;
}

uint16_t queue_get(pkt_queue* q, pkt_buffer** b) {
    pkt_buffer* taken;
    {
        std::lock_guard<std::mutex> off(queue_lock);
        taken = q->head;
        *b = taken;
        if (q->head == q->tail) {
            q->head = nullptr;
            q->tail = nullptr;
            return taken ? 1 : 0;
        }
        q->head = taken->link;
    }
    taken->link = nullptr;
    return 1;
}

uint16_t queue_count(pkt_queue* q) {
    std::lock_guard<std::mutex> off(queue_lock);
    uint16_t n = 0;
    for (pkt_buffer* b = q->head; b; b = b->link) ++n;
    return n;
}

void pool_fill(pkt_queue* q) {
    // The record is larger than BUFFER_SIZE here (a wider link and `received`).
    while (void* p = far_alloc(sizeof(pkt_buffer))) {
        pkt_buffer* b = new (p) pkt_buffer{};
        b->link = q->head;
        if (!q->head) q->tail = b;
        q->head = b;
    }
}

uint8_t* pd_receiver(uint16_t ax, uint16_t, uint16_t cx, uint8_t* ds_si) {
    if (ax == 0) {
        // Larger than the frame area: the driver would write past the buffer.
        if (cx > FRAME_AREA) {
            frames_refused.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        pkt_buffer* b;
        if (queue_get(&free_list, &b)) {
            b->received = cx;
            return b->frame;
        }
        // Only 0 becomes 1: writing back a full spare's 2 could undo the dispatcher's 0.
        uint16_t idle = 0;
        if (spare_state.compare_exchange_strong(idle, 1)) {
            spare_buffer.received = cx;
            return spare_buffer.frame;
        }
        frames_refused.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    if (ax == 1) {
        if (spare_state.load() == 1) {
            spare_state.store(2);
        } else {
            if (!ds_si) return nullptr;
            pkt_buffer* b = buffer_of_frame(ds_si);
            queue_put(&receive_queue, &b);
        }
        attention_set();
    }
    return nullptr;
}

bool buffer_receive(pkt_buffer** b) {
    if (!queue_get(&receive_queue, b)) return false;
    --free_count;
    return true;
}

void buffer_release(pkt_buffer* b) {
    queue_put(&free_list, &b);
    ++free_count;
}
