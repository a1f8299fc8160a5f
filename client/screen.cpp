// Copies of a server's status screen, once or refreshed.
#include "client/screen.h"

#include <unistd.h>

#include <ctime>

#include "client/json_text.h"
#include "proto/station_address.h"
#include "pc/cp437.h"

// Fetches copies of servers' status screens and writes them out, once or at intervals. Requests go
// through run_screen_request(); format_screen() cuts a reply's cells into rows of 80 bytes, so row
// 3 starts at cell 240, and turns them into UTF-8 lines. write_screens() prints a set of replies,
// while run_watch() repeats the request and follows one server.
std::string format_screen(const uint8_t* frame) {
    std::string out;
    const uint8_t* cells = frame_data(frame);
    for (std::size_t row = 0; row < SCREEN_COPY_ROWS; ++row) {
        cp437_append_utf8(out, cells + row * 80, 80);
        out += '\n';
    }
    return out;
}

// The request carries no data, and only SCREEN_REPLY frames are accepted as answers, whichever
// `cmd` the caller sends.
client_status run_screen_request(station_link& link, const std::optional<station_addr>& server,
                                 uint8_t cmd, const client_limits& limits,
                                 std::vector<reply_frame>& replies, std::string& err) {
    return request_replies(link, server, cmd, nullptr, 0, cmd_bit(SCREEN_REPLY),
                           FRAME_HEADER + SCREEN_PAYLOAD_LEN, limits, replies, err);
}

void write_screens(std::FILE* out, const std::vector<reply_frame>& replies) {
    for (const auto& r : replies) {
        std::fprintf(out, "server %s:\n%s", station_text(r.server).c_str(),
                     format_screen(r.frame.data()).c_str());
    }
    std::fflush(out);
}

// Runs until client_stop is set, which counts as ST_OK. A link failure ends it at any time, but
// silence only before the first screen; after that a missed answer is reported and the asking goes
// on.
client_status run_watch(station_link& link, std::optional<station_addr> server,
                        const client_limits& limits, milliseconds period, std::FILE* out,
                        std::string& err, bool json) {
    const bool tty = !json && isatty(fileno(out));
    bool shown_once = false;
    if (tty) std::fputs("\x1b[?25l\x1b[2J", out);  // hide the cursor, clear
    client_status result = ST_OK;
    while (!client_stop.load()) {
        // Set before the request, so the time spent asking is part of the period: with 2 s and an
        // answer after 0.3 s, the wait below lasts 1.7 s.
        auto next = client_clock::now() + period;
        std::vector<reply_frame> replies;
        client_status st = run_screen_request(link, server, SCREEN_REQUEST, limits, replies, err);
        if (st == ST_INTERRUPTED) break;
        if (st == ST_LINK || (st == ST_NO_ANSWER && !shown_once)) {
            // A JSON reader gets a valid, empty array even when the watch ends in failure.
            if (json) std::fputs("[]\n", out);
            result = st;
            break;
        }
        std::time_t now = std::time(nullptr);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
        // On a terminal the copy is drawn over the last one, the status line first.
        const char* erase_line = tty ? "\x1b[K" : "";
        // Moves the cursor home without clearing, so the old copy stays visible until it is
        // overwritten. The status line varies in length and needs erase_line; the rows do not,
        // being 80 cells each.
        if (tty) std::fputs("\x1b[H", out);
        if (json) {
            // One array a line: a reader takes each refresh as it comes.
            std::string fields = "\"time\": \"" + std::string(stamp) + "\", \"answered\": ";
            if (st == ST_OK) {
                // Later rounds ask this server alone, even if the first went to all of them. The
                // no-answer lines also depend on it, as they read *server.
                server = replies.front().server;
                std::fprintf(out, "[%s]\n", screen_json(replies.front(), fields + "true, ").c_str());
            } else {
                std::fprintf(out, "[{\"server\": \"%s\", %sfalse}]\n", station_text(*server).c_str(),
                             fields.c_str());
            }
            shown_once = true;
        } else if (st == ST_OK) {
            server = replies.front().server;
            std::fprintf(out, "server %s at %s%s\n", station_text(*server).c_str(), stamp,
                         erase_line);
            std::fputs(format_screen(replies.front().frame.data()).c_str(), out);
            shown_once = true;
        } else {
            // The last copy stays below; only the status line says it is old.
            std::fprintf(out, "server %s: no answer at %s%s\n", station_text(*server).c_str(),
                         stamp, erase_line);
        }
        std::fflush(out);
        std::string ignored;
        reply_match none;
        // Used as a pause that matches no reply. An interrupt needs no branch here, because the
        // loop condition tests client_stop next.
        if (await_reply(link, none, next, nullptr, ignored) == wait_end::failed) {
            err = ignored;
            result = ST_LINK;
            break;
        }
    }
    // Every way out of the loop passes here, so the cursor hidden at the start is shown again.
    if (tty) std::fputs("\x1b[?25h", out);
    std::fflush(out);
    return result;
}
