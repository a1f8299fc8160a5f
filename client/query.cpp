// Asking for a printer, and laying out the answers.
#include "client/query.h"

#include <cstdio>
#include <cstring>

#include "client/json_text.h"
#include "pc/cp437.h"
#include "proto/ports.h"
#include "proto/station_address.h"

namespace {

// A text field of a reply: up to its zero byte, at most `cap` bytes.
std::string field_text(const uint8_t* p, std::size_t cap) {
    // The zero byte is optional: a field filled to its last byte gives all `cap` characters.
    std::size_t n = 0;
    while (n < cap && p[n]) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Bytes from a server shown as their glyphs, never as terminal controls.
std::string shown(const std::string& s) {
    std::string out;
    cp437_append_utf8(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return out;
}

}  // namespace

query_reply parse_query_reply(const uint8_t* f) {
    query_reply r;
    const uint8_t* p = frame_data(f);
    r.server = station_addr_at(frame_src(f));
    uint8_t cmd = frame_cmd(f);
    // The command byte itself is the verdict: 0, 1 or 2 names the port that carries the printer,
    // and any other value counts as not found.
    r.found = cmd <= 2;
    r.port = r.found ? cmd : -1;
    for (int i = 0; i < PORT_COUNT; ++i) {
        std::string name(reinterpret_cast<const char*>(p + QP_PORT_NAMES + i * QP_NAME_FIELD),
                         QP_NAME_FIELD);
        std::size_t end = name.find_last_not_of(' ');
        // Names come padded with blanks to a fixed width. A field of blanks alone finds no last
        // character and is erased from 0, which leaves an empty name.
        name.erase(end == std::string::npos ? 0 : end + 1);
        r.ports[i].name = name;
        r.ports[i].buffered = get_le16(p + QP_PORT_BUFFERED + 2 * i);
        r.ports[i].active = get_le16(p + QP_PORT_ACTIVE + 2 * i) != 0;
    }
    r.free_buffers = get_le16(p + QP_FREE_BUFFERS);
    r.owner_text = field_text(p + QP_OWNER_TEXT, 18);
    r.owner_name = field_text(p + QP_OWNER_NAME, 11);
    // The owner fields are copied whatever the verdict, so readers must test has_owner before
    // using them.
    r.has_owner = r.found && !r.owner_text.empty();
    station_addr a;
    // Text that does not parse as an address leaves `owner` empty, while owner_text still holds it
    // for display.
    if (r.has_owner && parse_station(r.owner_text, a)) r.owner = a;
    return r;
}

// Changes a to z only, whatever the locale: "laser1" becomes "LASER1", and bytes above ASCII stay
// as they are.
std::string printer_key(const std::string& name) {
    std::string key = name;
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

client_status run_query(station_link& link, const std::optional<station_addr>& server,
                        const std::string& name, const client_limits& limits,
                        std::vector<query_reply>& replies, std::string& err,
                        std::optional<milliseconds> found_settles) {
    std::string key = printer_key(name);
    // The name travels with its closing zero byte, which takes one of the DATA_MAX bytes.
    if (key.size() + 1 > DATA_MAX) {
        err = "printer name too long";
        return ST_USAGE;
    }
    std::vector<reply_frame> frames;
    uint32_t found = cmd_bit(0) | cmd_bit(1) | cmd_bit(2);
    settle_rule settle;
    // Only the three found commands start the shorter listening time; a NOT_FOUND reply leaves it
    // alone. Without `found_settles` the rule keeps its defaults.
    if (found_settles) settle = {found, *found_settles};
    client_status st =
        request_replies(link, server, QUERY, reinterpret_cast<const uint8_t*>(key.c_str()),
                        static_cast<uint16_t>(key.size() + 1), found | cmd_bit(NOT_FOUND),
                        FRAME_HEADER + QUERY_PAYLOAD_LEN, limits, frames, err, settle);
    // Replies are appended to what the caller's vector already holds, and also when `st` reports a
    // failure, so the status has to be checked separately.
    for (const auto& f : frames) replies.push_back(parse_query_reply(f.frame.data()));
    return st;
}

// Ports are 0 to 2 inside and lpt1 to lpt3 in the text. An empty `name` leaves the verdict out,
// since nothing was asked for.
std::string format_query_text(const std::string& name, const query_reply& r) {
    std::string out = "server " + station_text(r.server);
    if (name.empty())
        out += "\n";  // every printer of the server, none asked for
    else
        out += ": " + shown(printer_key(name)) +
               (r.found ? " is on lpt" + std::to_string(r.port + 1) + "\n" : " not found\n");
    out += "  port  printer     buffered  reserved\n";
    for (int i = 0; i < PORT_COUNT; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "  lpt%d  ", i + 1);
        out += line;
        std::string pname = shown(r.ports[i].name);
        out += pname;
        // Pad by characters, not bytes: glyphs may take several bytes.
        std::size_t width = 0;
        // Counts every byte except UTF-8 continuation bytes (10xxxxxx): a glyph sent as C3 89 adds
        // 1, not 2.
        for (unsigned char c : pname) width += (c & 0xC0) != 0x80;
        // A width of 4 gets 6 blanks. The comparison comes first because the unsigned subtraction
        // would wrap for a name wider than 10.
        out.append(width < 10 ? 10 - width : 0, ' ');
        std::snprintf(line, sizeof line, "  %8u  %s", r.ports[i].buffered,
                      r.ports[i].active ? "yes" : "no");
        out += line;
        // With no port found, r.port is -1 and matches no row, so the owner appears only beside
        // the port that was asked about.
        if (i == r.port && r.has_owner) {
            out += ", by " + shown(r.owner_text);
            if (!r.owner_name.empty()) out += " (" + shown(r.owner_name) + ")";
        }
        out += "\n";
    }
    out += "  free buffers: " + std::to_string(r.free_buffers) + "\n";
    return out;
}

// Builds the array by hand, each object on its own line. Names and owner texts go through
// json_string, because they are bytes from a server and may need escaping.
std::string format_query_json(const std::string& name, const std::vector<query_reply>& replies) {
    std::string out = "[";
    for (std::size_t k = 0; k < replies.size(); ++k) {
        const query_reply& r = replies[k];
        if (k) out += ",";
        out += "\n  {\"server\": " + json_utf8(station_text(r.server));
        // A missing value is the bare word null, not a quoted string; the same holds for "port"
        // and "owner" below.
        out += ", \"printer\": " + (name.empty() ? "null" : json_string(printer_key(name)));
        out += ", \"found\": ";
        out += r.found ? "true" : "false";
        out += ", \"port\": " + (r.found ? std::to_string(r.port + 1) : std::string("null"));
        out += ", \"ports\": [";
        for (int i = 0; i < PORT_COUNT; ++i) {
            if (i) out += ", ";
            out += "{\"lpt\": " + std::to_string(i + 1) +
                   ", \"name\": " + json_string(r.ports[i].name) +
                   ", \"buffered\": " + std::to_string(r.ports[i].buffered) +
                   ", \"reserved\": " + (r.ports[i].active ? "true" : "false") + "}";
        }
        out += "], \"free_buffers\": " + std::to_string(r.free_buffers);
        out += ", \"owner\": ";
        if (r.has_owner)
            out += "{\"address\": " + json_string(r.owner_text) +
                   ", \"name\": " + json_string(r.owner_name) + "}";
        else
            out += "null";
        out += "}";
    }
    // No replies give "[]" on one line; otherwise the closing bracket gets a line of its own.
    out += replies.empty() ? "]\n" : "\n]\n";
    return out;
}
