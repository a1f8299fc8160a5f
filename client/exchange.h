// Requests and their replies, as every command of lanctl uses them.
//
// A request goes to one server or to the broadcast address, with a fresh sequence
// number. A frame counts as its reply only when it is of the service's type, addressed
// to this station, carries the request's seq and one of the expected reply codes, and
// comes from the server when that is known; everything else is read and dropped.
// Every wait ends at a deadline, or early when SIGINT has raised `client_stop`.
// Results are exit statuses of lanctl (client_status), a failure's text in `err`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/link.h"
#include "client/status.h"
#include "proto/frame.h"

using client_clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr milliseconds UNICAST_RETRY{300};  // a NOT_FOUND answer alone takes ~165 ms

struct client_limits {
    milliseconds reply{1000};       // query, cancel, screen: wait for answers per try
    int tries = 3;                  // query, cancel, screen: sends before giving up
    milliseconds ack{200};          // print: resend a frame after this long without answer
    milliseconds silence{3000};     // print: give up after this long without any answer
    milliseconds hold_pause{100};   // print: pause after HOLD before sending again
    milliseconds busy_pause{1000};  // print: pause after BUSY before asking again
    milliseconds wait{120000};      // print: longest wait for a busy port or held frames
};

// Raised by SIGINT; every wait ends soon after.
extern std::atomic<bool> client_stop;

// A sequence number no earlier request of this station is likely to have used.
uint32_t fresh_seq();

// Writes a request into `frame` (FRAME_MAX bytes): header, `len` bytes of `data`,
// zero padding. Returns the send length, at least FRAME_MIN.
std::size_t build_request(uint8_t* frame, const station_addr& dest, const station_addr& src,
                          uint8_t cmd, uint32_t seq, const uint8_t* data, uint16_t len);

struct reply_match {
    station_addr self;
    std::optional<station_addr> server;
    uint32_t seq = 0;
    uint32_t cmds = 0;        // bit (1 << code) for every reply code expected
    std::size_t min_len = 0;  // bytes the reply must hold on the wire, header included
};

constexpr uint32_t cmd_bit(uint8_t cmd) {
    return 1u << cmd;
}
bool reply_matches(const reply_match& m, const uint8_t* frame, std::size_t n);

enum class wait_end { taken, deadline, stopped, failed };

// Reads frames until `deadline`, handing each reply that `m` accepts to `take`; ends
// early when `take` returns true. A null `take` only drains the link. `stoppable`
// false: client_stop does not end the wait (the last words after an interrupt).
wait_end await_reply(station_link& link, const reply_match& m, client_clock::time_point deadline,
                     const std::function<bool(const uint8_t*, std::size_t)>& take, std::string& err,
                     bool stoppable = true);

// One reply of a request: the server that sent it and the frame as it came.
struct reply_frame {
    station_addr server;
    std::vector<uint8_t> frame;
};

// When a broadcast may stop listening early: `within` after the first reply with a code
// in `cmds` (none: the whole `reply`).
struct settle_rule {
    uint32_t cmds = 0;
    milliseconds within{0};
};

// Sends a request to `server` (broadcast when none) and gathers replies, one per server.
// With a server: sends every UNICAST_RETRY, until it answers or `tries` x `reply` has
// passed. Broadcast: listens `reply` after each send (or as `settle` says), and sends
// again only while nobody has answered. A HOLD (the server has no buffer free) counts as
// no answer. ST_OK with at least one reply, ST_NO_ANSWER, ST_LINK or ST_INTERRUPTED.
client_status request_replies(station_link& link, const std::optional<station_addr>& server,
                              uint8_t cmd, const uint8_t* data, uint16_t len, uint32_t reply_cmds,
                              std::size_t min_len, const client_limits& limits,
                              std::vector<reply_frame>& replies, std::string& err,
                              const settle_rule& settle = {});
