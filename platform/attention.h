// The attention flag.
//
// The two interrupt-level entries (the driver's frames, handed on in sleep_wait, and the
// tick source) raise `attention`; the printer pumps return to the main loop when they
// see it, and the dispatcher sets it to whether frames are still waiting. A main thread
// asleep in sleep_wait (platform/sleep.h) wakes as soon as it is raised.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint16_t> attention;

// attention = 1, and wakes the main thread when it sleeps in sleep_wait. Safe from any thread.
void attention_set();
