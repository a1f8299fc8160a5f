// The print job's frame exchange: one frame in flight, resent until answered.
#include "client/print_job.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "proto/station_address.h"
#include "pc/cp437.h"

namespace {

constexpr int LEAVE_TRIES = 3;
constexpr std::string_view CANCELLED_TEXT = JOB_CANCELLED_TEXT;

struct sender {
    station_link& link;
    const print_job& job;
    const client_limits& limits;
    std::FILE* notes;
    std::string& err;
    print_outcome& outcome;
    bool busy_told = false;

    void sending(uint32_t seq) {
        outcome.sent = true;
        outcome.last_sent = seq;
    }

    long seconds(milliseconds d) const {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    }

    void tell_busy(const uint8_t* f, std::size_t n) {
        if (busy_told || !notes) return;
        busy_told = true;
        // The text ends at its zero byte, at `len`, or at the end of what came.
        std::size_t cap = std::min<std::size_t>(frame_len(f), n - FRAME_HEADER);
        const uint8_t* text = frame_data(f);
        std::size_t len = 0;
        while (len < cap && text[len]) ++len;
        std::string shown;
        cp437_append_utf8(shown, text, len);
        std::fprintf(notes, "lanctl: %s\nlanctl: waiting up to %ld s for lpt%d of %s\n",
                     shown.c_str(), seconds(limits.wait), job.port + 1,
                     station_text(job.server).c_str());
        std::fflush(notes);
    }

    // The BUSY text of a job that a cancel on the server cut short.
    static bool busy_cancels(const uint8_t* f, std::size_t n) {
        std::size_t cap = std::min<std::size_t>(frame_len(f), n - FRAME_HEADER);
        return cap >= CANCELLED_TEXT.size() &&
               std::memcmp(frame_data(f), CANCELLED_TEXT.data(), CANCELLED_TEXT.size()) == 0;
    }

    // Sleeps `d`, reading and dropping what comes meanwhile.
    wait_end pause(milliseconds d) {
        reply_match none;
        return await_reply(link, none, client_clock::now() + d, nullptr, err);
    }

    // Sends one frame until the server takes it.
    client_status send_frame(uint32_t seq, const uint8_t* data, uint16_t len,
                             milliseconds silence) {
        uint8_t frame[FRAME_MAX];
        std::size_t n = build_request(frame, job.server, link.address(),
                                      static_cast<uint8_t>(PRINT_DATA + job.port), seq, data, len);
        reply_match m;
        m.self = link.address();
        m.server = job.server;
        m.seq = seq;
        m.cmds = cmd_bit(ACK) | cmd_bit(HOLD) | cmd_bit(BUSY);
        auto last_heard = client_clock::now();
        // Consecutive BUSY, or consecutive HOLD, answers since `streak_start`.
        uint8_t streak = 0;
        client_clock::time_point streak_start{};
        sending(seq);
        for (;;) {
            if (!link.send(frame, n, err)) return ST_LINK;
            uint8_t answer = 0;
            bool cancelled = false;
            auto take = [&](const uint8_t* f, std::size_t fn) {
                answer = frame_cmd(f);
                if (answer == BUSY && busy_cancels(f, fn)) {
                    cancelled = true;
                } else if (answer == BUSY) {
                    tell_busy(f, fn);
                }
                return true;
            };
            wait_end end = await_reply(link, m, client_clock::now() + limits.ack, take, err);
            auto now = client_clock::now();
            if (end == wait_end::failed) return ST_LINK;
            if (end == wait_end::stopped) return ST_INTERRUPTED;
            if (end == wait_end::deadline) {
                if (now - last_heard >= silence) {
                    err = "no answer from " + station_text(job.server) + " for " +
                          std::to_string(seconds(silence)) + " s";
                    return ST_NO_ANSWER;
                }
                continue;
            }
            last_heard = now;
            if (answer == ACK) return ST_OK;
            if (cancelled) {
                err = "cancelled by the server after " + std::to_string(outcome.acked) + " bytes";
                leave(seq);  // the server takes the job's empty frame, and is done with it
                return ST_CANCELLED;
            }
            if (answer != streak) {
                streak = answer;
                streak_start = now;
            }
            milliseconds gap;
            if (answer == BUSY) {
                if (now - streak_start >= limits.wait) {
                    err = "lpt" + std::to_string(job.port + 1) + " of " + station_text(job.server) +
                          " still in use after " + std::to_string(seconds(limits.wait)) + " s";
                    return ST_WAIT_LIMIT;
                }
                gap = limits.busy_pause;
            } else {
                if (now - streak_start >= limits.wait) {
                    err = station_text(job.server) + " held the data back for " +
                          std::to_string(seconds(limits.wait)) + " s";
                    // The port is still ours: given up, it must be free for the next job.
                    leave(seq);
                    return ST_WAIT_LIMIT;
                }
                gap = limits.hold_pause;
            }
            wait_end p = pause(gap);
            if (p == wait_end::failed) return ST_LINK;
            if (p == wait_end::stopped) return ST_INTERRUPTED;
            // The pause is time spent by choice, not silence of the server.
            last_heard = client_clock::now();
        }
    }

    // After an interrupt: a frame without data under the seq in flight is either the
    // repeat of a frame taken or the next one, and in both cases frees the port soon.
    void leave(uint32_t seq) {
        uint8_t frame[FRAME_MAX];
        std::size_t n = build_request(frame, job.server, link.address(),
                                      static_cast<uint8_t>(PRINT_DATA + job.port), seq, nullptr, 0);
        std::string ignored;
        sending(seq);
        reply_match m;
        m.self = link.address();
        m.server = job.server;
        m.seq = seq;
        m.cmds = cmd_bit(ACK);
        // Sent again while unanswered, a few times: a lost frame would leave the port
        // reserved for half a minute.
        for (int i = 0; i < LEAVE_TRIES; ++i) {
            if (!link.send(frame, n, ignored)) return;
            if (await_reply(
                    link, m, client_clock::now() + limits.ack,
                    [](const uint8_t*, std::size_t) { return true; }, ignored,
                    false) == wait_end::taken) {
                return;
            }
        }
    }
};

}  // namespace

client_status run_print(station_link& link, const print_job& job, print_source& src,
                        const client_limits& limits, const std::function<void(uint64_t)>& progress,
                        std::FILE* notes, print_outcome& outcome, std::string& err) {
    sender s{link, job, limits, notes, err, outcome};
    uint32_t seq = job.first_seq;
    milliseconds silence = std::max(job.first_silence, limits.silence);
    if (job.probe) {
        client_status st = s.send_frame(seq, nullptr, 0, silence);
        if (st == ST_INTERRUPTED) {
            s.leave(seq);
            err = "interrupted";
        }
        if (st != ST_OK) return st;
        ++outcome.frames;
        ++seq;
        silence = limits.silence;
    }
    uint8_t data[DATA_MAX];
    for (;;) {
        ssize_t got = src.fill(data, sizeof data, err);
        if (got < 0 || client_stop.load()) {
            std::string why = err;
            s.leave(seq);
            err = got < 0 ? why : "interrupted";
            return got < 0 ? ST_FILE : ST_INTERRUPTED;
        }
        auto len = static_cast<uint16_t>(got);
        client_status st = s.send_frame(seq, data, len, silence);
        if (st == ST_INTERRUPTED) {
            s.leave(seq);
            err = "interrupted";
        }
        if (st != ST_OK) return st;
        outcome.acked += len;
        ++outcome.frames;
        if (progress) progress(outcome.acked);
        if (len == 0) return ST_OK;
        ++seq;
        silence = limits.silence;
    }
}
