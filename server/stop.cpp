// The stop request and the server's one end.
#include "server/stop.h"

#include "server/jobs.h"
#include <atomic>

#include "console/conio.h"
#include "console/timer.h"
#include "net/pd.h"
#include "platform/attention.h"
#include "platform/pd_transport.h"
#include "platform/sleep.h"
#include "platform/terminal.h"
#include "platform/tick_source.h"
#include "printers/printer.h"
#include "server/jobs.h"
#include "server/shared_state.h"
#include "server/status_screen.h"

namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<stop_cause> stop_requested{stop_cause::none};
static_assert(std::atomic<stop_cause>::is_always_lock_free);

}  // namespace

// The exchange succeeds only while the cause is still none, so a signal after F10 does not change
// the exit status. The main loop is woken in either case.
void server_request_stop(stop_cause cause) {
    stop_cause none = stop_cause::none;
    stop_requested.compare_exchange_strong(none, cause);
    attention_set();  // a main loop asleep in sleep_wait wakes for it
}

bool server_stop_requested() {
    return stop_requested.load() != stop_cause::none;
}

void server_stop_reset() {
    stop_requested.store(stop_cause::none);
}

void server_end(const start_result& started) {
    bool ran = started.status == START_RUNNING;
    timer_unhook();
    tick_source_stop();
    // Only a running server holds a registration to release. A nonzero result means the driver
    // kept it, and the transport is hung up before the printers are closed.
    if (ran && release_type(driver_handle) != 0) pd_get_transport().hang_up();
    printer_close_all(PRINTER_CLOSE_MS);
    jobs_stop();
    if (ran) {
        show_terminated();
        cursor_restore();
    }
    // Comes last because show_terminated and cursor_restore still need the terminal; a failed
    // start-up gets here too.
    terminal_stop();
}

int server_exit_status(const start_result& started) {
    if (started.status != START_RUNNING) return started.status;
    // Any cause other than a signal, even none, gives EXIT_STOPPED.
    return stop_requested.load() == stop_cause::signal ? EXIT_SIGNALLED : EXIT_STOPPED;
}
