// The priority prefixes of the service's log lines.
#include "platform/service_log.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "pc/std_output.h"

namespace {
// Steers log_prefix alone: journal_prefix gives its "<N>" whatever this says.
bool enabled = false;
}  // namespace

bool journal_stream_is(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    uintmax_t dev = 0;
    uintmax_t ino = 0;
    char end = 0;
    // The trailing %c catches leftovers: "8:1234" fills two fields and passes, "8:1234x" fills
    // three and is refused, as is a text with no colon, which fills at most one.
    if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &end) != 2) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return st.st_dev == dev && st.st_ino == ino;
}

void service_log_enable(bool on) {
    enabled = on;
}

// The empty string rather than nullptr when off, as log_vprintf hands the result straight to a %s.
const char* log_prefix(log_priority p) {
    return enabled ? journal_prefix(p) : "";
}

const char* journal_prefix(log_priority p) {
    switch (p) {
        case LOG_PRIORITY_ERROR:
            return "<3>";
        case LOG_PRIORITY_WARNING:
            return "<4>";
        case LOG_PRIORITY_EVENT:
            return "<6>";
    }
    return "";
}

void log_vprintf(log_priority p, const char* format, va_list ap) {
    char text[4096];
    // A text over 4095 bytes is cut to fit the buffer and still logged; a formatting error drops
    // the line.
    if (std::vsnprintf(text, sizeof text, format, ap) < 0) return;
    out_end_line();
    std::fprintf(stderr, "%s%s\n", log_prefix(p), text);
    std::fflush(stderr);
}

void log_printf(log_priority p, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    log_vprintf(p, format, ap);
    va_end(ap);
}
