// A server's status screen from afar: one copy (screen), the copy a cancel brings back,
// and a copy refreshed every second until interrupted (watch).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "client/exchange.h"

inline constexpr std::size_t SCREEN_COPY_BYTES = SCREEN_COPY_ROWS * 80;  // 1120 bytes

// Rows 1 to 14 of a SCREEN_REPLY frame as 14 lines of UTF-8 glyphs, each ending in "\n".
std::string format_screen(const uint8_t* frame);

// Sends `cmd` (SCREEN_REQUEST, or CANCEL + port) and gathers the SCREEN_REPLY frames.
client_status run_screen_request(station_link& link, const std::optional<station_addr>& server,
                                 uint8_t cmd, const client_limits& limits,
                                 std::vector<reply_frame>& replies, std::string& err);

// Writes every copy to `out`, each under a line naming its server.
void write_screens(std::FILE* out, const std::vector<reply_frame>& replies);

// Shows the server's screen on `out` every `period` until client_stop is raised. Without
// a server it stays with the first that answers. ST_OK when stopped by the user;
// ST_NO_ANSWER when no server answered at the start. A server that falls silent later
// is shown as such and asked again. `json`: each refresh as a line of JSON instead, never
// drawn over the last.
client_status run_watch(station_link& link, std::optional<station_addr> server,
                        const client_limits& limits, milliseconds period, std::FILE* out,
                        std::string& err, bool json = false);
