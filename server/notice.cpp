// The log of start-up messages and printer states.
#include "server/notice.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "console/ticks.h"
#include "pc/std_output.h"
#include "printers/printer.h"
#include "proto/ports.h"
#include "server/ports.h"

namespace {

// Ticks a state must hold before it is told: a printer that is busy for a pass or two
// is not worth a line each time.
constexpr int32_t STEADY_TICKS = 9;

using shown = printer_shown;

std::FILE* log_stream = nullptr;
const char* log_prefix_text = "";

void tell(int port, shown s) {
    const char* name = port_table[port].name;
    switch (s) {
        case shown::on:
            notice("lpt%d (%s): on", port + 1, name);
            break;
        case shown::off: {
            std::string why = printer_reason(port);
            if (why.empty()) {
                notice("lpt%d (%s): off", port + 1, name);
            } else {
                notice("lpt%d (%s): off: %s", port + 1, name, why.c_str());
            }
            break;
        }
        case shown::paper_out:
            notice("lpt%d (%s): out of paper", port + 1, name);
            break;
        case shown::error:
            notice("lpt%d (%s): error: %s", port + 1, name, std::strerror(printer_errno(port)));
            break;
        case shown::unknown:
            break;
    }
}

}  // namespace

void notice_log(std::FILE* stream, const char* prefix) {
    log_stream = stream;
    log_prefix_text = prefix;
}

void notice(const char* format, ...) {
    if (!log_stream) return;
    va_list ap;
    va_start(ap, format);
    out_end_line();  // a screen text the start-up wrote before the screen was there
    std::fputs(log_prefix_text, log_stream);
    std::vfprintf(log_stream, format, ap);
    va_end(ap);
    std::fputc('\n', log_stream);
    std::fflush(log_stream);
}

void notice_printer(int port, uint16_t ready, uint16_t paper_out) {
    // A port without a printer has no state to change.
    if (port < 0 || port > 2 || bios_lpt_base[port] == 0) return;
    port_notice& t = port_table[port].notice;
    shown now = shown::off;
    if (ready == 1) {
        now = shown::on;
    } else if (paper_out == 1) {
        now = shown::paper_out;
    } else if (printer_state(port) == printer_io::error) {
        now = shown::error;
    }
    // Steady and told: nothing to time, no clock to read (it is every pass of the loop).
    if (now == t.seen && now == t.told) return;
    uint32_t ticks = clock_ticks();
    if (now != t.seen) {
        t.seen = now;
        t.seen_since = ticks;
    }
    // The state at start-up is on the screen already; only changes are told.
    if (t.told == shown::unknown) t.told = now;
    if (now == t.told || ticks_since(t.seen_since, ticks) < STEADY_TICKS) return;
    t.told = now;
    tell(port, now);
}

void notice_reset() {
    for (port& e : port_table) e.notice = port_notice{};
}
