// What the three files of a printer port call of each other: registers.cpp (the PC
// side), device.cpp (the device) and job.cpp (the job). Not for users of printers/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "printers/printer.h"

bool printer_valid(int port);
// Looked at on every pass: the coarse clock is enough, and cheaper.
int64_t printer_now_ms();

// The device.
bool device_on(printer_io d);
// Room in the block while the device is on.
void device_set_room(int port);
void device_down(int port, printer_io d);
// Tries an off or failing device again, at most every so often unless `now`.
void device_retry(int port, bool now);
// Asks an idle device how it is, every so often (`now_ms` from either clock: the coarse
// one lags by a few ms of the quarter second between looks).
void device_check_idle(int port, int64_t now_ms);
// Writes pending bytes until the device stops taking them.
void device_flush(int port);
uint8_t device_status(int port);
// A freshly installed gathering port: how its device is.
void device_start(int port);

// The job.
void run_finish(int port, job_result result);
// `counted`: an attempt the printer broke off (the log counts it); else the printer was
// away and nothing of the job reached it.
void run_restart(int port, bool counted = true);
// `force`: at a job's end or the port's close; else only once enough was taken.
void run_mark(int port, bool force = false);
// The next run of bytes of the job that comes from its spool file; false when none.
bool run_replay(int port, const uint8_t*& src, std::size_t& n);
void run_poll(int port);
void run_end_step(int port);
void run_register_step(int port);
