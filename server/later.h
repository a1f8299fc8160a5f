// Replies sent later: a reply that must reach the wire a few ticks after its request
// (NOT_FOUND) waits here instead of holding up the main loop, which sends it when due.
#pragma once

#include <cstdint>

inline constexpr int LATER_SLOTS = 32;  // replies that may wait at once

// Sends `frame` (`len` bytes, at most a query reply's 200) `ticks` clock ticks from now.
// False when every slot is taken; the caller then waits itself.
bool later_send(const uint8_t* frame, uint16_t len, int16_t ticks);

// Sends every reply that is due, oldest first.
void later_run();

// Milliseconds until the next reply is due: -1 none waits, 0 one is due now.
int later_wait_ms();

// Drops every waiting reply (tests).
void later_reset();
