// The server's stop: a request that the main loop sees, and one end in one order.
//
// Nothing stops the server from deep inside. F10 answered yes and the signals SIGTERM,
// SIGINT and SIGHUP only ask for the stop (server_request_stop, which keeps the cause
// for the exit status); the main loop sees the
// request after the key or the signal and returns, and the program's entry ends
// everything with server_end, in this order:
//   1. the timer: the tick handler unhooked, then the tick source stopped, so nothing
//      of ours runs on the clock any more;
//   2. the driver handle: the registration released (a driver that will not release
//      it is hung up on, so that it lets go and no frame comes after the end);
//   3. the printers: gathered bytes get up to PRINTER_CLOSE_MS to go out, then every
//      port is closed;
//   4. the terminal: after a stop of the running server "Server terminated." on the
//      operator's row and the cursor restored, then the terminal given back with the
//      last screen printed below it;
// and the caller then ends with the exit status. A start-up that failed takes the same
// road, without the steps for what it never set up.
#pragma once

#include "server/main_loop.h"

inline constexpr int PRINTER_CLOSE_MS = 2000;  // ms the printers get for their last bytes
inline constexpr int EXIT_STOPPED = 1;         // the operator's stop with F10
// A stop by SIGTERM, SIGINT or SIGHUP is how a service manager or a shell ends a
// program that did nothing wrong; 1 would read as a failure to them.
inline constexpr int EXIT_SIGNALLED = 0;

// Who asked for the stop; the first request wins.
enum class stop_cause { none, key, signal };

// Asks the main loop to stop. Safe in a signal handler and from any thread.
void server_request_stop(stop_cause cause);
bool server_stop_requested();
// No stop asked for (tests).
void server_stop_reset();

// Ends the server after `started`; the program then exits with server_exit_status.
void server_end(const start_result& started);
// The exit status after `started`: the start-up's own, or after a run EXIT_STOPPED for
// F10 and EXIT_SIGNALLED for a signal.
int server_exit_status(const start_result& started);
