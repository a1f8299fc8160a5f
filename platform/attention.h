// The attention flag and the main thread's one place to sleep.
//
// The two interrupt-level entries (the driver's frames, handed on in pc_wait, and the
// tick source) raise `attention`; the printer pumps return to the main loop when they
// see it, and the dispatcher sets it to whether frames are still waiting. When the
// main thread has nothing to do it sleeps in pc_wait, in one poll on the driver's
// sockets, the tick source and the keyboard, which ends as soon as `attention` is
// raised, so an idle server uses no processor time.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint16_t> attention;

// attention = 1, and wakes the main thread when it sleeps in pc_wait. Safe from any thread.
void attention_set();

// Hands the waiting frames to their receivers, then sleeps until `attention` is
// non-zero, `fd` (when >= 0) is ready for `events`, one of the watched inputs is
// readable, a frame comes (handed on before returning), or timeout_ms milliseconds pass
// (-1: no limit). Returns at once when `attention` is already set. Main thread only.
void pc_wait(int timeout_ms, int fd = -1, short events = 0);

// Adds an input (the terminal) that every pc_wait also ends on; -1 removes it.
void pc_watch_input(int fd);

// Microseconds the main thread has spent asleep in pc_wait since the last call; the load
// meter counts them as idle time.
uint32_t pc_idle_take();
