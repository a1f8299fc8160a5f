// Drawing the progress bar.
#include "client/progress.h"

#include <unistd.h>

namespace {

// Draws a job's progress as one terminal line, rewritten in place. update() records every count
// but skips drawing within 100 ms of the last one; finish() draws the recorded count, so the final
// line is right even when the latest update was skipped.
constexpr int BAR_WIDTH = 24;  // characters
constexpr milliseconds DRAW_EVERY{100};

std::string size_text(double bytes) {
    char text[32];
    if (bytes < 1024)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024 * 1024));
    return text;
}

}  // namespace

progress_bar::progress_bar(std::FILE* out, long long total)
    : out_(out), total_(total), on_(isatty(fileno(out))), start_(client_clock::now()) {}

void progress_bar::update(uint64_t acked) {
    last_acked_ = acked;
    if (!on_) return;
    auto now = client_clock::now();
    if (drawn_ && now - last_draw_ < DRAW_EVERY) return;
    last_draw_ = now;
    draw(acked);
}

void progress_bar::finish() {
    if (!on_ || !drawn_) return;
    draw(last_acked_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void progress_bar::draw(uint64_t acked) {
    drawn_ = true;
    double secs = std::chrono::duration<double>(client_clock::now() - start_).count();
    std::string line = "\r" + size_text(static_cast<double>(acked));
    if (total_ > 0) {
        // With 250 of 1000 bytes, 24 * 250 / 1000 fills 6 characters. A file that grew after its
        // size was taken can exceed 24; the clamp keeps the count of blanks from going negative.
        int filled = static_cast<int>(BAR_WIDTH * static_cast<double>(acked) / total_);
        filled = filled > BAR_WIDTH ? BAR_WIDTH : filled;
        line += " of " + size_text(static_cast<double>(total_)) + " [" + std::string(filled, '#') +
                std::string(BAR_WIDTH - filled, ' ') + "]";
    }
    if (secs > 0.05) line += "  " + size_text(acked / secs) + "/s";
    // Clears what a longer earlier line left behind.
    line += "\x1b[K";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
}
