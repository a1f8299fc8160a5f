// The query: which port of which server carries a printer, and how its ports stand.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/exchange.h"

// What a server sends as the name of a port that has none.
inline constexpr char UNNAMED_PORT[] = "---";

struct port_report {
    std::string name;  // as the server sent it, trailing blanks removed
    uint16_t buffered = 0;
    bool active = false;
};

struct query_reply {
    station_addr server{};
    bool found = false;
    int port = -1;  // 0..2 when found
    port_report ports[3];
    uint16_t free_buffers = 0;
    bool has_owner = false;  // the found port is reserved; owner_* filled
    std::string owner_text;
    std::optional<station_addr> owner;  // owner_text read as an address
    std::string owner_name;
};

// Reads a query reply frame of at least FRAME_HEADER + QUERY_PAYLOAD_LEN bytes.
query_reply parse_query_reply(const uint8_t* frame);

// Server names are upper case, so the name is asked for in upper case.
std::string printer_key(const std::string& name);

// Asks `server` (every server when none) for `name`; one reply per server that answered.
// With `found_settles`, a broadcast listens only that long after the first server that
// carries the name has answered (the others' NOT_FOUND comes 3 ticks late by rule).
client_status run_query(station_link& link, const std::optional<station_addr>& server,
                        const std::string& name, const client_limits& limits,
                        std::vector<query_reply>& replies, std::string& err,
                        std::optional<milliseconds> found_settles = std::nullopt);

// For a person: the verdict, the three ports, free buffers, the owner. An empty `name`:
// the server and its ports only, as `lanctl query` with no name shows every server.
std::string format_query_text(const std::string& name, const query_reply& r);
// The same for a program: a JSON array with one object per server ("printer" null when
// none was asked for).
std::string format_query_json(const std::string& name, const std::vector<query_reply>& replies);
