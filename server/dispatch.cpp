// The request dispatcher: every received frame is answered here, and print data is
// checked against the port's reservation and sequence before it is queued.
#include "server/dispatch.h"

#include <cstring>
#include <thread>

#include "console/ticks.h"
#include "net/pd.h"
#include "net/pd_helpers.h"
#include "platform/attention.h"
#include "platform/sleep.h"
#include "proto/frame.h"
#include "proto/station_address.h"
#include "server/busy_reply.h"
#include "server/jobs.h"
#include "server/message_line.h"
#include "server/names.h"
#include "server/ports.h"
#include "server/requests.h"
#include "server/reserve.h"
#include "server/shared_state.h"
#include "server/stations.h"
#include "server/status_screen.h"
#include "server/strangers.h"
#include "server/tally.h"

namespace {

// A server without a terminal draws its load only when someone looks at the screen.
void show_load_now() {
    if (video_base) show_load(sleep_work_percent());
}

constexpr int32_t EMPTY_FRAME_TICKS = 524;  // last_time set back so 36 ticks remain

// Print data's buffers go back with the count shown; the requests' without.
void give_back(pkt_buffer* b) {
    buffer_release(b);
    show_free_count(free_count);
}

// The bytes of print data that the frame really carries: `len`, but never more than
// the driver copied, so nothing an earlier frame left in the buffer is printed.
uint16_t carried_len(pkt_buffer* b) {
    uint16_t len = frame_len(b->frame);
    uint16_t carried = static_cast<uint16_t>(b->received - FRAME_HEADER);
    if (len > carried) {
        len = carried;
        set_frame_len(b->frame, len);
    }
    return len;
}

// What is acknowledged must be in the spool first; a spool that cannot take it (a full
// disk) holds the station back with HOLD, as a pool without room would.
bool spool_or_hold(pkt_buffer* b, int p, const uint8_t* src, uint32_t seq, uint16_t len) {
    if (jobs_accept(p, src, seq, frame_data(b->frame), len)) return true;
    reply_hold(b);
    give_back(b);
    return false;
}

void refuse(pkt_buffer* b, const port_entry& e, const uint8_t* src) {
    reply_busy(b);
    message_line_begin();
    message_line_addr(src);
    message_line_put(" (%s)", names_lookup(src));
    message_line_put(" tries to print on %s.         ", e.name);
    message_line_done();
    give_back(b);
}

// Waits for buffers that the other ports and the requests do not need.
bool held_for_reserve(pkt_buffer* b, int p, uint16_t len) {
    if (!reserve_holds(p, len)) return false;
    reply_hold(b);
    give_back(b);
    return true;
}

void no_printer(pkt_buffer* b, const port_entry& e, const uint8_t* src) {
    reply_no_printer(b);
    message_line_begin();
    message_line_addr(src);
    message_line_put(" (%s)", names_lookup(src));
    message_line_put(" prints on %s, which has no printer.", e.name);
    message_line_done();
    give_back(b);
}

// A station that sends out of sequence usually goes on doing so (an old reservation it
// no longer knows of): the screen shows every frame, the log the first and, once the
// port moves on, how many there were.
struct wrong_run {
    bool open = false;
    uint8_t owner[ADDR_LEN] = {};
    int32_t last_seq = 0;
    uint32_t count = 0;
};
wrong_run wrong_runs[PORT_COUNT];

void wrong_run_close(int p) {
    wrong_run& w = wrong_runs[p];
    if (w.open && w.count > 1) {
        message_line_note("Wrong packet received %lu times on %s from %s (its last packet %ld).",
                          static_cast<unsigned long>(w.count), port_table[p].name,
                          station_text(station_addr_at(w.owner)).c_str(),
                          static_cast<long>(w.last_seq));
    }
    w.open = false;
}

// The rest of a job that a cancel cut short: refused with a text that says so, never
// printed; its empty frame ends it (acknowledged), as does RESERVE_TICKS of silence.
bool cut_short(pkt_buffer* b, int p, const uint8_t* src, uint16_t len) {
    port_entry& e = port_table[p];
    if (!e.cut_off || std::memcmp(src, e.cut_station, ADDR_LEN) != 0) return false;
    uint32_t now = clock_ticks();
    if (ticks_since(static_cast<uint32_t>(e.cut_last_time), now) >= RESERVE_TICKS) {
        e.cut_off = false;
        return false;
    }
    e.cut_last_time = static_cast<int32_t>(now);
    if (len == 0) {
        e.cut_off = false;
        reply_ack(b);
    } else {
        reply_busy_text(b, "%s%d (%s).", JOB_CANCELLED_TEXT, p + 1, e.name);
    }
    give_back(b);
    return true;
}

void take_over(pkt_buffer* b, int p, const uint8_t* src, uint32_t seq, uint16_t len) {
    if (held_for_reserve(b, p, len)) return;
    port_entry& e = port_table[p];
    if (!spool_or_hold(b, p, src, seq, len)) return;
    wrong_run_close(p);
    reply_ack(b);
    queue_put(&e.queue, &b);
    e.bytes_in += len;
    std::memcpy(e.owner, src, ADDR_LEN);
    e.last_seq = static_cast<int32_t>(seq);
    renew_last_time(p, len);
    e.active = 1;
    set_may_receive(p, 1);
    show_owner(p, src);
    show_owner_name(p, names_lookup(src));
    show_received_seq(p, seq, ' ');
    ++e.buffered;
    show_buffered(p, e.buffered);
}

void repeat(pkt_buffer* b, int p, uint32_t seq, uint16_t len) {
    reply_ack(b);
    show_received_seq(p, seq, '+');
    renew_last_time(p, len);
    give_back(b);
    port_table[p].active = 1;
}

void out_of_sequence(pkt_buffer* b, int p, const port_entry& e, uint32_t seq) {
    wrong_run& w = wrong_runs[p];
    bool again = w.open && w.last_seq == e.last_seq && std::memcmp(w.owner, e.owner, ADDR_LEN) == 0;
    if (!again) {
        wrong_run_close(p);
        w.open = true;
        std::memcpy(w.owner, e.owner, ADDR_LEN);
        w.last_seq = e.last_seq;
        w.count = 0;
    }
    ++w.count;
    message_line_begin();
    message_line_put("Wrong packet received %ld %ld.               ",
                     static_cast<long>(static_cast<int32_t>(seq)), static_cast<long>(e.last_seq));
    message_line_done(!again);
    tally_refused(frame_cmd(b->frame));
    give_back(b);
}

void next_in_sequence(pkt_buffer* b, int p, uint32_t seq, uint16_t len) {
    wrong_run_close(p);
    if (held_for_reserve(b, p, len)) return;
    port_entry& e = port_table[p];
    if (e.may_receive == 1) {
        if (!spool_or_hold(b, p, frame_src(b->frame), seq, len)) return;
        reply_ack(b);
    } else if (static_cast<uint16_t>(e.buffered) > static_cast<uint16_t>(port_quota) / 2 &&
               len != 0) {
        reply_hold(b);
        give_back(b);
        return;
    } else {
        if (!spool_or_hold(b, p, frame_src(b->frame), seq, len)) return;
        reply_ack(b);
        set_may_receive(p, 1);
    }
    show_received_seq(p, seq, ' ');
    queue_put(&e.queue, &b);
    e.bytes_in += len;
    e.last_seq = static_cast<int32_t>(seq);
    e.active = 1;
    renew_last_time(p, len);
    ++e.buffered;
    show_buffered(p, e.buffered);
}

uint16_t reply_short(pkt_buffer* b, uint8_t cmd, uint16_t send_len) {
    uint8_t reply[FRAME_MIN];
    const uint8_t* f = b->frame;
    frame_reply_header(reply, send_len, f, frame_dest(f), cmd, 0);
    return send_pkt(reply, send_len);
}

}  // namespace

void dispatch_frames() {
    if (spare_state.load() != 0) {
        // The driver's copy into the spare finishes on the receive thread.
        while (spare_state.load() == 1) std::this_thread::yield();
        if (spare_buffer.received >= FRAME_HEADER) reply_hold(&spare_buffer);
        spare_state.store(0);
        balance_receive();
    }
    pkt_buffer* b;
    while (buffer_receive(&b)) {
        // Shorter than the header: its fields were never received.
        if (b->received < FRAME_HEADER) {
            buffer_release(b);
            continue;
        }
        uint8_t cmd = frame_cmd(b->frame);
        ++tally.received[static_cast<int>(frame_kind_of(cmd))];
        stations_heard(frame_src(b->frame), cmd == QUERY);
        if (refuse_stranger(b)) continue;
        if (cmd <= 2) {
            serve_print_data(b);
        } else if (cmd == QUERY) {
            serve_query(b);
        } else if (cmd <= 6) {
            show_load_now();
            serve_cancel(b);
        } else if (cmd == SCREEN_REQUEST) {
            show_load_now();
            serve_screen_request(b);
        } else {
            tally_refused(cmd);
            buffer_release(b);
        }
    }
    // Cleared first, so a frame that arrives meanwhile raises it again and is not missed.
    attention.store(0);
    if (queue_count(&receive_queue) != 0 || spare_state.load() != 0) attention.store(1);
}

void serve_print_data(pkt_buffer* buffer) {
    const uint8_t* f = buffer->frame;
    int p = frame_cmd(f);
    port_entry& e = port_table[p];
    uint8_t src[ADDR_LEN];
    std::memcpy(src, frame_src(f), ADDR_LEN);
    uint32_t seq = frame_seq(f);
    uint16_t len = carried_len(buffer);

    int32_t elapsed = ticks_since(static_cast<uint32_t>(e.last_time), clock_ticks());
    show_free_count(free_count);
    if (!reserve_has_printer(p)) {
        no_printer(buffer, e, src);
        return;
    }
    if (cut_short(buffer, p, src, len)) return;
    // A frame of the owner, taken or held back: the station is not silent.
    if (std::memcmp(src, e.owner, ADDR_LEN) == 0) jobs_heard(p, src);
    if (std::memcmp(src, e.owner, ADDR_LEN) != 0) {
        if (elapsed < RESERVE_TICKS)
            refuse(buffer, e, src);
        else
            take_over(buffer, p, src, seq, len);
        return;
    }
    show_received_seq(p, seq);
    if (static_cast<int32_t>(seq) == e.last_seq && elapsed < RESERVE_TICKS)
        repeat(buffer, p, seq, len);
    else if (seq != static_cast<uint32_t>(e.last_seq) + 1)
        out_of_sequence(buffer, p, e, seq);
    else
        next_in_sequence(buffer, p, seq, len);
}

void renew_last_time(int port, uint16_t len) {
    int32_t now = static_cast<int32_t>(clock_ticks());
    if (len == 0) {
        now -= EMPTY_FRAME_TICKS;
        if (now < 0) now += static_cast<int32_t>(TICKS_PER_DAY);
    }
    port_table[port].last_time = now;
}

uint16_t reply_ack(pkt_buffer* buffer) {
    return reply_short(buffer, ACK, ACK_SEND_LEN);
}

uint16_t reply_hold(pkt_buffer* buffer) {
    const uint8_t* f = buffer->frame;
    uint8_t cmd = frame_cmd(f);
    // Only the owner's own live reservation is kept alive by a HOLD; no other station's.
    if (cmd <= 2) {
        port_entry& e = port_table[cmd];
        int32_t elapsed = ticks_since(static_cast<uint32_t>(e.last_time), clock_ticks());
        if (e.active == 1 && std::memcmp(frame_src(f), e.owner, ADDR_LEN) == 0 &&
            elapsed < RESERVE_TICKS)
            e.last_time = static_cast<int32_t>(clock_ticks());
    }
    ++tally.hold_sent;
    tally_refused(cmd);
    return reply_short(buffer, HOLD, HOLD_SEND_LEN);
}

uint16_t reply_busy(pkt_buffer* buffer) {
    const port_entry& e = port_table[frame_cmd(buffer->frame)];
    char owner_text[18];
    addr_to_text(e.owner, owner_text);
    return reply_busy_text(buffer, "Printer %s currently in use by node %s (%s).", e.name,
                           owner_text, names_lookup(e.owner));
}
