// Rate-limited messages on standard error.
#include "pktdrv/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
constexpr int PER_SECOND = 10;  // lines
time_t window = 0;
int written = 0;
}  // namespace

void log_line(const std::string& text, log_priority p) {
    time_t now = time(nullptr);
    // The count restarts with each new clock second, not after a full second of quiet, so ten
    // lines at the end of one second may be followed at once by ten more.
    if (now != window) {
        window = now;
        written = 0;
    }
    // The eleventh and later lines of a second are discarded without a trace.
    if (++written > PER_SECOND) return;
    std::fprintf(stderr, "%spktdrv: %s\n", log_prefix(p), text.c_str());
}

void log_error(const char* call, int err) {
    log_line(std::string(call) + ": " + std::strerror(err), LOG_PRIORITY_ERROR);
}
