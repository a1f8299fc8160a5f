// Start-up and main loop of the server.
//
// server_start runs the start-up in its fixed order: find the driver, read client.dat,
// fill the buffer pool, take over the console and draw the status screen, set up the
// ports, register the service's frame type, show the fixed values, hook the timer and
// read the printer ports. Its result says whether the main loop may begin, and else
// the exit status, what ended the start-up and the driver's error code; the error lines
// themselves are already on the screen where they belong.
//
// main_loop_pass is one pass of the loop: answer the frames, carry out a waiting key
// (the pass ends there when the key asked for the stop, server/stop.h), count the pass, do the
// once-a-second block when the timer has left a snapshot, track each printer's state and feed it
// its next buffer, then run one printer pump. After a pass, main_loop_wait_ms says how long the
// loop may sleep in sleep_wait before the next.
//
// The load meter: the loop sleeps when it has nothing to do, so a pass is not a fixed
// slice of time, and the load shown is the share of the last second the main thread
// spent awake (sleep_work_percent), not the specified pass formula. `loop_count` counts
// the time it slept (in sleep_wait, pumps included) in units of IDLE_UNIT_US, at least
// 1 per snapshot, so that the once-a-second block runs every second however busy the
// server is; `loops_max` learns an idle second's count, for the statistics.
#pragma once

#include <cstdint>

#include "net/pd_helpers.h"

inline constexpr int START_RUNNING = -1;
inline constexpr int EXIT_NO_DRIVER = 1;
inline constexpr int EXIT_NO_INTERFACE = 1;  // the driver cannot tell its interface type
inline constexpr int EXIT_REFUSED = 2;       // the driver refused the registration

inline constexpr uint32_t IDLE_UNIT_US = 50;  // microseconds of sleep per load-meter count
inline constexpr int PRINTER_POLL_MS = 5;     // ms between looks at a printer that is busy

// Called once the plain console is done with, just before the cursor is hidden: the
// caller's chance to point the output at the screen and take over the terminal.
using console_start_fn = void (*)();

enum class start_failure { none, no_driver, no_interface, refused };

struct start_result {
    int status = START_RUNNING;  // else the exit status
    start_failure failure = start_failure::none;
    pd_failure driver;  // the driver call that ended the start-up, and its code
};

start_result server_start(int argc, char** argv, console_start_fn console_start);

void main_loop_pass();

// Whether anything waits for the clock ticks: a reservation, a reply sent later, a
// printer reset's countdown, a printer in trouble, data being printed. Without them the
// loop sleeps until a frame, a key or a signal (the terminal's load asks for ticks too).
bool main_loop_needs_ticks();

// 0: run the next pass now; -1: sleep until a frame, key or tick; > 0: sleep at most
// that many milliseconds (a printer is busy with data waiting).
int main_loop_wait_ms();

// The load shown for a snapshot: the share, in per cent, of the idle mark not reached.
uint16_t load_percent(uint16_t max, uint16_t last);

// The main loop's own state back to its start-up values (tests).
void main_loop_reset();
