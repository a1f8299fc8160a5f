// Writing lanctl's JSON.
#include "client/json_text.h"

#include "client/screen.h"
#include "pc/cp437.h"
#include "proto/station_address.h"

// Builds lanctl's JSON as plain strings, with json_utf8 as the one place where text is quoted. It
// escapes only the quote and the backslash, so a control character would pass through raw and
// spoil the JSON. Server bytes must go through json_string first, which makes UTF-8 of them.
std::string json_utf8(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string json_string(const std::string& cp437) {
    std::string glyphs;
    cp437_append_utf8(glyphs, reinterpret_cast<const uint8_t*>(cp437.data()), cp437.size());
    return json_utf8(glyphs);  // cp437 glyphs hold no control characters
}

std::string screen_json(const reply_frame& r, const std::string& fields) {
    std::string out = "{\"server\": " + json_utf8(station_text(r.server)) + ", " + fields;
    out += "\"rows\": [";
    std::string rows = format_screen(r.frame.data());
    // Every row must end in a newline: without one, find returns npos, end + 1 wraps to 0 and the
    // loop starts over without end.
    for (std::size_t at = 0, i = 0; at < rows.size(); ++i) {
        std::size_t end = rows.find('\n', at);
        out += (i ? ", " : "") + json_utf8(rows.substr(at, end - at));
        at = end + 1;
    }
    return out + "]}";
}

std::string format_screens_json(const std::vector<reply_frame>& replies) {
    std::string out = "[";
    for (std::size_t k = 0; k < replies.size(); ++k) out += (k ? ",\n  " : "\n  ") + screen_json(replies[k]);
    out += replies.empty() ? "]\n" : "\n]\n";
    return out;
}
