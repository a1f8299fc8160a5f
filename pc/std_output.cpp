/*
 * Passes program text either to the installed sink or to the process's stdout. On stdout the text
 * is cut at line ends so that the prefix goes only in front of a new line, and line_open carries
 * that state from one out_write to the next.
 */
#include "pc/std_output.h"

#include <cstdarg>
#include <cstdio>

namespace {
out_sink current = nullptr;
bool line_open = false;  // the process's stdout got text after its last line end
const char* line_prefix = "";
}  // namespace

void out_set_sink(out_sink sink) {
    current = sink;
}

void out_write(const char* text, std::size_t n) {
    if (current) {
        current(text, n);
    } else {
        for (std::size_t i = 0; i < n;) {
            if (!line_open) std::fputs(line_prefix, stdout);
            std::size_t end = i;
            while (end < n && text[end] != '\n') ++end;
            if (end < n) ++end;  // with its line end
            std::fwrite(text + i, 1, end - i, stdout);
            line_open = text[end - 1] != '\n';
            i = end;
        }
        std::fflush(stdout);
    }
}

void out_set_line_prefix(const char* prefix) {
    // Only the pointer is kept, so the string must outlive all later output.
    line_prefix = prefix;
}

void out_end_line() {
    if (current || !line_open) return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
    line_open = false;
}

int out_printf(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return n;
    // vsnprintf returns the untruncated length: for 2000 characters only 1023 are written, yet
    // 2000 is returned.
    std::size_t len = static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1;
    out_write(buf, len);
    return n;
}
