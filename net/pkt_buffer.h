// Receive buffers, queues and the receiver upcall.
//
// Every frame the program receives, holds for a printer or answers lives in one
// `pkt_buffer`. All buffers are taken from the heap arena once, by pool_fill, onto
// `free_list`; afterwards nothing is allocated for frames. A buffer travels between
// singly linked queues: the receiver takes it from `free_list` and, once the driver
// has copied a frame into it, appends it to `receive_queue`; the dispatcher moves it
// to a port's queue or back to `free_list`; the main loop gives it back when printed.
// `spare_buffer` lies outside the pool and catches one frame when the pool is empty.
//
// The receiver runs where the transport hands frames on ("interrupt level"): in the main
// thread while it waits in sleep_wait, or in a test's thread. Queue updates hold one
// process-wide lock for the list change only; `spare_state` and `attention` are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/attention.h"

inline constexpr std::size_t FRAME_AREA = 1521;   // bytes, more than the longest frame
inline constexpr std::size_t BUFFER_SIZE = 1525;  // bytes of a buffer on the original

struct pkt_buffer {
    pkt_buffer* link;   // next buffer of the same queue; null in the last
    uint16_t received;  // bytes the driver copied into `frame`
    uint8_t frame[FRAME_AREA];
};

// The record that holds the frame area `frame`.
pkt_buffer* buffer_of_frame(uint8_t* frame);

struct pkt_queue {
    pkt_buffer* head;  // null when empty
    pkt_buffer* tail;  // null when empty
};

extern pkt_queue free_list;
extern pkt_queue receive_queue;
extern pkt_buffer spare_buffer;
// 0 idle; 1 lent to the driver, a copy under way; 2 holds a frame still to be answered.
extern std::atomic<uint16_t> spare_state;
// Frames the receiver refused (no buffer, or longer than a frame area) since the start;
// the driver never learns of them, so print_statistics adds them to its dropped count.
extern std::atomic<uint32_t> frames_refused;

// Appends *b at the tail. Always 1.
uint16_t queue_put(pkt_queue* q, pkt_buffer** b);
// Takes the head into *b (null when empty). 1 taken, 0 the queue was empty.
uint16_t queue_get(pkt_queue* q, pkt_buffer** b);
uint16_t queue_count(pkt_queue* q);

// Pushes buffers from the heap arena onto the front of `q` until the arena is empty.
// Each takes sizeof(pkt_buffer) bytes, so size the arena in blocks of that.
void pool_fill(pkt_queue* q);

// The receiver upcall (see pc/pd_transport.h for its two calls).
uint8_t* pd_receiver(uint16_t ax, uint16_t bx, uint16_t cx, uint8_t* ds_si);
