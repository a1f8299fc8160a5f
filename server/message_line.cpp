// The message line of the status screen, and its copy to a log stream.
#include "server/message_line.h"

#include <cstdarg>
#include <cstddef>

#include "net/pd_helpers.h"
#include "pc/std_output.h"
#include "server/status_screen.h"

namespace {

// Composes a message piece by piece, putting each piece on the screen at once and keeping a copy
// for the log. The pieces go through append, which advances the shared column and pending_len;
// message_line_begin resets both, so it must come before the first piece, and message_line_done
// writes the copy out as one line.
constexpr std::size_t LOG_MAX = 255;  // characters of a logged message; a query name may be long

std::FILE* log_stream = nullptr;
const char* log_line_prefix = "";
int column = MESSAGE_COL;
char pending[LOG_MAX + 1];
std::size_t pending_len = 0;

void append(const char* text, std::size_t n) {
    char shown[256];
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char plain = c < 0x20 ? '?' : static_cast<char>(c);
        // Screen and log are cut separately: columns 20 to 79 take 60 characters, which also keeps
        // m within shown, while the log copy runs on to LOG_MAX.
        if (column <= MESSAGE_LAST_COL) {
            shown[m++] = plain;
            ++column;
        }
        // The log is text for a terminal or a file: no bytes that a terminal interprets.
        if (pending_len < LOG_MAX) pending[pending_len++] = (c < 0x20 || c >= 0x7F) ? '?' : plain;
    }
    out_write(shown, m);
}

}  // namespace

void message_line_log(std::FILE* stream, const char* prefix) {
    log_stream = stream;
    log_line_prefix = prefix;
}

void message_line_begin() {
    show_message_start();
    column = MESSAGE_COL;
    pending_len = 0;
}

void message_line_put(const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the uncut length, so a 300-character result must be passed on as the 255
    // that text holds.
    append(text, static_cast<std::size_t>(n) < sizeof text ? n : sizeof text - 1);
}

void message_line_addr(const uint8_t* address) {
    char text[18];
    addr_to_text(address, text);
    append(text, 17);
}

void message_line_note(const char* format, ...) {
    if (!log_stream) return;
    char text[LOG_MAX + 1];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return;
    out_end_line();
    std::fprintf(log_stream, "%s%s\n", log_line_prefix, text);
    std::fflush(log_stream);
}

void message_line_done(bool to_log) {
    std::size_t n = pending_len;
    while (n > 0 && pending[n - 1] == ' ') --n;
    if (log_stream && to_log) {
        out_end_line();
        // pending has no terminating zero; the precision n is what ends the print.
        std::fprintf(log_stream, "%s%.*s\n", log_line_prefix, static_cast<int>(n), pending);
        std::fflush(log_stream);
    }
    pending_len = 0;
}
