// The main thread's one place to sleep, and the door into it.
//
// When the main thread has nothing to do it sleeps in sleep_wait, in one wait on every
// descriptor registered here (an epoll set, which keeps them from one sleep to the next,
// so that a sleep costs what is ready rather than what is watched), which ends as soon as `attention` is raised
// (platform/attention.h), so an idle program uses no processor time. Whatever should
// wake it comes in through the door: the transport's sockets, the terminal's input, a
// printer that would block, a server's own listening socket.
//
//   sleep_watch(fd, POLLIN, on_ready, &state, err);  // handler runs inside sleep_wait
//   ...
//   sleep_unwatch(fd);                                // before the descriptor is closed
//
// A handler runs in the thread that sleeps, after the wait and before sleep_wait
// returns; it may watch and unwatch descriptors itself. It may be called when nothing is
// left to read (another handler read it, or a registration changed since the wait), so
// it reads without blocking. The main loop runs its next pass when sleep_wait returns:
// a registration without a handler only wakes it.
#pragma once

#include <cstdint>
#include <string>

using sleep_handler = void (*)(int fd, short revents, void* data);

// Watches `fd` for `events` (poll's POLLIN, POLLOUT, ...), calling `handler` (may be
// nullptr) with `data` when poll reports any of them or an error. A descriptor already
// watched takes the new events, handler and data. False with a text in `err` when `fd`
// is negative or `events` empty. Safe from any thread.
bool sleep_watch(int fd, short events, sleep_handler handler, void* data, std::string& err);
// Ends the watch on `fd`; nothing when it is not watched. Safe from any thread.
void sleep_unwatch(int fd);

// Hands what is ready to the handlers, then sleeps until `attention` is non-zero, a
// watched descriptor is ready (its handler run before returning), or timeout_ms
// milliseconds pass (-1: no limit; 0: only what is ready now). With `attention` already
// raised it only runs the handlers of what is ready. A time-out may end sooner, once, at
// the deadline of an earlier call that is still due: a sleep that wakes for every frame
// then sets no timer of its own each time. One thread at a time (the main one).
void sleep_wait(int timeout_ms);

// The polls sleep_wait has begun, and the number of the last one whose handlers have all
// run. A watcher that notes sleep_polls_begun() and later finds sleep_polls_done() beyond
// it knows that a poll since then looked at its descriptor and, had it been ready, ran its
// handler: it need not look itself. The sleeping thread only.
uint64_t sleep_polls_begun();
uint64_t sleep_polls_done();

// The share of the last second that the sleeper spent awake, in per cent, rounded down:
// its load. The sleeping thread only.
uint16_t sleep_work_percent();

// Microseconds spent asleep in sleep_wait since the last call; the load meter counts
// them as idle time.
uint32_t sleep_time_take();
