#include "pc/std_output.h"

#include <cstdarg>
#include <cstdio>

namespace {
out_sink current = nullptr;
}

void out_set_sink(out_sink sink) {
    current = sink;
}

void out_write(const char* text, std::size_t n) {
    if (current) {
        current(text, n);
    } else {
        std::fwrite(text, 1, n, stdout);
        std::fflush(stdout);
    }
}

int out_printf(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return n;
    std::size_t len = static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1;
    out_write(buf, len);
    return n;
}
