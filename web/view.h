// What the web interface shows, as plain records: the server fills them from its own
// state in its main loop, and the pages, the JSON and the metrics are rendered from them
// alone, so nothing here reads the server's globals. Records compare equal when they
// would render the same, so a document is rendered again only when its records changed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr int WEB_PORTS = 3;
inline constexpr int WEB_SCREEN_ROWS = 25;
inline constexpr int WEB_SCREEN_COLS = 80;

struct web_station_ref {
    std::string address;  // "02:00:00:00:00:a1"
    std::string name;     // from client.dat, empty without one
    bool operator==(const web_station_ref&) const = default;
};

// One job, printing or finished. Times are seconds since the epoch; 0 for an end that
// has not come.
struct web_job {
    uint64_t id = 0;
    int port = 1;  // 1..3
    web_station_ref station;
    uint64_t bytes = 0;    // received so far, or in all once finished
    uint64_t printed = 0;  // taken by the printer
    std::optional<uint64_t> pages;  // where a renderer counted them
    int64_t started = 0;
    int64_t ended = 0;
    std::string outcome = "printing";  // printing|printed|cancelled|failed|interrupted
    std::string reason;
    uint32_t retries = 0;
    bool kept = false;  // its data is kept: a reprint can print it
    bool operator==(const web_job&) const = default;
};

struct web_port {
    int port = 1;              // 1..3
    std::string name;          // the printer name, "---" without one
    std::string device;        // the printer form as given (--lptN), "none" without one
    std::string state = "off";  // on|off|paper out|error
    std::string reason;        // why, where the printer said
    std::optional<web_station_ref> owner;
    int buffered = 0;
    uint64_t received = 0;  // bytes since start
    std::optional<web_job> job;
    bool operator==(const web_port&) const = default;
};

struct web_status {
    std::string address;    // the server's station address
    std::string interface;  // the driver's interface
    int buffers = 0;
    int free_buffers = 0;
    int load = 0;  // per cent
    std::array<web_port, WEB_PORTS> ports;
    // The status screen's character codes, CP437, row by row.
    std::array<uint8_t, WEB_SCREEN_ROWS * WEB_SCREEN_COLS> screen{};
    bool operator==(const web_status&) const = default;
};

struct web_station {
    web_station_ref station;
    int64_t first_seen = 0;
    int64_t last_seen = 0;
    uint64_t jobs = 0;   // printed
    uint64_t bytes = 0;  // printed
    uint64_t queries = 0;
    bool operator==(const web_station&) const = default;
};

// Counters since start, for /metrics.
struct web_frame_count {
    std::string kind;  // print, query, cancel, screen, other
    uint64_t received = 0;
    uint64_t refused = 0;
};
struct web_job_count {
    int port = 1;
    std::string outcome;
    uint64_t jobs = 0;
};
struct web_metrics {
    std::vector<web_job_count> jobs;
    std::array<uint64_t, WEB_PORTS> bytes_printed{};
    std::array<bool, WEB_PORTS> printer_up{};
    std::vector<web_frame_count> frames;
    uint64_t hold_sent = 0;
    uint64_t busy_sent = 0;
    int free_buffers = 0;
    std::vector<web_station> stations;
};
