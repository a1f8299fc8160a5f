// Sending requests and waiting for the replies that belong to them.
#include "client/exchange.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "proto/station_address.h"

std::atomic<bool> client_stop{false};

uint32_t fresh_seq() {
    // Random rather than time-based: a new job must not meet the last seq of this
    // station's previous job, which the server would take for a repeat and not print.
    std::random_device rd;
    return static_cast<uint32_t>(rd());
}

std::size_t build_request(uint8_t* frame, const station_addr& dest, const station_addr& src,
                          uint8_t cmd, uint32_t seq, const uint8_t* data, uint16_t len) {
    len = static_cast<uint16_t>(std::min<std::size_t>(len, DATA_MAX));
    std::size_t n = std::max(FRAME_MIN, FRAME_HEADER + len);
    std::memset(frame, 0, n);
    set_frame_dest(frame, dest.data());
    set_frame_src(frame, src.data());
    set_frame_type(frame, FRAME_TYPE);
    set_frame_cmd(frame, cmd);
    set_frame_seq(frame, seq);
    set_frame_len(frame, len);
    if (len) std::memcpy(frame_data(frame), data, len);
    return n;
}

bool reply_matches(const reply_match& m, const uint8_t* f, std::size_t n) {
    if (n < FRAME_HEADER || n < m.min_len) return false;
    if (frame_type(f) != FRAME_TYPE) return false;
    if (std::memcmp(frame_dest(f), m.self.data(), ADDR_LEN) != 0) return false;
    if (m.server && std::memcmp(frame_src(f), m.server->data(), ADDR_LEN) != 0) return false;
    uint8_t cmd = frame_cmd(f);
    if (cmd >= 32 || !(m.cmds & cmd_bit(cmd))) return false;
    return frame_seq(f) == m.seq;
}

wait_end await_reply(station_link& link, const reply_match& m, client_clock::time_point deadline,
                     const std::function<bool(const uint8_t*, std::size_t)>& take, std::string& err,
                     bool stoppable) {
    uint8_t buf[FRAME_MAX];
    for (;;) {
        if (stoppable && client_stop.load()) return wait_end::stopped;
        ssize_t n;
        while ((n = link.receive(buf, sizeof buf, err)) > 0) {
            auto len = static_cast<std::size_t>(n);
            if (take && reply_matches(m, buf, len) && take(buf, len)) return wait_end::taken;
        }
        if (n < 0) return wait_end::failed;
        auto now = client_clock::now();
        if (now >= deadline) return wait_end::deadline;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1;
        link.wait(static_cast<int>(std::min<long long>(left, 1000)));
    }
}

client_status request_replies(station_link& link, const std::optional<station_addr>& server,
                              uint8_t cmd, const uint8_t* data, uint16_t len, uint32_t reply_cmds,
                              std::size_t min_len, const client_limits& limits,
                              std::vector<reply_frame>& replies, std::string& err,
                              const settle_rule& settle) {
    uint8_t frame[FRAME_MAX];
    reply_match m;
    m.self = link.address();
    m.server = server;
    m.seq = fresh_seq();
    // A server whose pool is dry answers any request with HOLD.
    m.cmds = reply_cmds | cmd_bit(HOLD);
    std::optional<station_addr> held_by;
    std::size_t n =
        build_request(frame, server ? *server : BROADCAST_ADDR, m.self, cmd, m.seq, data, len);
    auto settle_at = client_clock::time_point::max();
    auto take = [&](const uint8_t* f, std::size_t flen) {
        station_addr from = station_addr_at(frame_src(f));
        if (frame_cmd(f) == HOLD) {
            held_by = from;
            return false;
        }
        if (flen < min_len) return false;
        for (const auto& r : replies)
            if (r.server == from) return false;  // a second answer to a resent request
        replies.push_back({from, std::vector<uint8_t>(f, f + flen)});
        if (server) return true;
        if (!(settle.cmds & cmd_bit(frame_cmd(f))) || settle_at != client_clock::time_point::max())
            return false;
        settle_at = client_clock::now() + settle.within;
        return true;  // the listen goes on, to its new end
    };
    // One server answers within milliseconds, so it is asked again sooner and more often
    // in the same time: a lossy link then rarely loses every try.
    const auto give_up = client_clock::now() + limits.reply * std::max(1, limits.tries);
    const auto per_try = server ? std::min(limits.reply, UNICAST_RETRY) : limits.reply;
    for (int attempt = 0; replies.empty(); ++attempt) {
        auto now = client_clock::now();
        if (server ? now >= give_up : attempt >= std::max(1, limits.tries)) break;
        if (!link.send(frame, n, err)) return ST_LINK;
        const auto listen_end = std::min(now + per_try, give_up);
        for (wait_end end = wait_end::taken;
             end == wait_end::taken && !(server && !replies.empty());) {
            end = await_reply(link, m, std::min(listen_end, settle_at), take, err);
            if (end == wait_end::failed) return ST_LINK;
            if (end == wait_end::stopped) {
                err = "interrupted";
                return ST_INTERRUPTED;
            }
        }
    }
    if (!replies.empty()) return ST_OK;
    // A HOLD carries the request's dest as its src: the broadcast address when broadcast.
    if (held_by && (*held_by)[0] & 1)
        err = "a server has no free buffer (it answered HOLD)";
    else if (held_by)
        err = station_text(*held_by) + " has no free buffer (it answered HOLD)";
    else
        err = server ? "no answer from " + station_text(*server) : "no server answered";
    return ST_NO_ANSWER;
}
