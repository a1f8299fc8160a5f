// The clock tick: raises vector 0x1C about 18.2065 times a second, as the PC's timer
// interrupt did through the BIOS.
//
// The ticks come from a thread of their own, the second "interrupt-level" entry beside
// the driver's frames; they follow absolute deadlines, so they do not drift.
// The server starts the source once at start-up and stops it before it ends (an exit
// stops it too). While nothing needs ticks the program says so with tick_source_want,
// and the thread sleeps without a single wake-up until they are wanted again; it then
// goes on at the next tick of the same grid. Tests leave it stopped and fire ticks by
// hand with tick_fire.
#pragma once

// Starts the tick thread; false (with a line on stderr) when it cannot be started.
// Starting a running source does nothing.
bool tick_source_start();
// Whether ticks are wanted (at start: yes). Cheap when nothing changes; any thread.
void tick_source_want(bool on);
// Stops the thread and waits for it; no tick is raised after this returns.
void tick_source_stop();
bool tick_source_running();

// One tick by hand, in the caller's thread: raises vector 0x1C once.
void tick_fire();
