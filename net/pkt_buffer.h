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
// Free buffers as the server counts them: set at start-up to the length of `free_list`,
// one less for each frame taken off `receive_queue` (buffer_receive), one more for each
// buffer given back (buffer_release). The receiver does not change it, so a buffer that
// waits on `receive_queue` still counts as free. The main thread's alone.
extern uint16_t free_count;
// Frames the receiver refused (no buffer, or longer than a frame area) since the start;
// the driver never learns of them, so print_statistics adds them to its dropped count.
extern std::atomic<uint32_t> frames_refused;

// Appends *b at the tail. Always 1.
uint16_t queue_put(pkt_queue* q, pkt_buffer** b);
// Takes the head into *b (null when empty). 1 taken, 0 the queue was empty.
uint16_t queue_get(pkt_queue* q, pkt_buffer** b);
uint16_t queue_count(pkt_queue* q);

// Takes the oldest received frame off `receive_queue` into *b and counts its buffer as
// taken; false when none waits.
bool buffer_receive(pkt_buffer** b);
// Gives `b` back to `free_list` and counts it as free again.
void buffer_release(pkt_buffer* b);

// Pushes buffers from the heap arena onto the front of `q` until the arena is empty.
// Each takes sizeof(pkt_buffer) bytes, so size the arena in blocks of that.
void pool_fill(pkt_queue* q);

// The receiver upcall (see platform/pd_transport.h for its two calls).
uint8_t* pd_receiver(uint16_t ax, uint16_t bx, uint16_t cx, uint8_t* ds_si);
