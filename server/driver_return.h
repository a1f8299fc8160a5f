// The server's side of a driver that goes away and comes back: it says so, goes on
// printing what it holds, and registers again as soon as a driver answers at its vector.
#pragma once

// One look per main loop pass; costs nothing while the driver is there.
void driver_return_pass();

// Back to the start-up state (tests).
void driver_return_reset();
