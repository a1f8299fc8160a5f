// The driver functions: handles, type templates, statistics and the calls that reach
// the attachment.
#include "pktdrv/driver.h"

#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Both number and connection must match, so a handle number learned from another program finds
// nothing. The pointer goes into d.handles and is good only until that vector changes.
pd_handle* find_handle(driver& d, int conn, uint16_t h) {
    for (auto& x : d.handles)
        if (x.handle == h && x.conn == conn) return &x;
    return nullptr;
}

bool held_by_others(const driver& d, int conn) {
    return std::any_of(d.handles.begin(), d.handles.end(),
                       [&](const pd_handle& x) { return x.conn != conn; });
}

bool lose(driver& d) {
    if (d.drop_rate <= 0) return false;
    // The draw lies in [0, 1), so a rate of 1 loses every frame.
    return std::uniform_real_distribution<double>(0, 1)(d.rng) < d.drop_rate;
}

// Numbers count up and wrap from 65535 to 1, since 0 is never a handle. After a wrap, numbers
// still in use are skipped; with at most HANDLES_MAX open, the loop always finds a free one.
uint16_t new_handle(driver& d) {
    for (;;) {
        uint16_t h = d.next_handle++;
        if (d.next_handle == 0) d.next_handle = 1;
        bool used = std::any_of(d.handles.begin(), d.handles.end(),
                                [&](const pd_handle& x) { return x.handle == h; });
        if (h != 0 && !used) return h;
    }
}

// What the kernel lost of a station socket since it was last asked (its queue was full);
// the frames it queued the program counts as it reads them.
void collect_kernel_counts(driver& d, int sock) {
    tpacket_stats st{};
    socklen_t len = sizeof st;
    // Reading PACKET_STATISTICS also resets the kernel's counters, so each drop is added once
    // however often this is called.
    if (getsockopt(sock, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return;
    d.stats[STAT_PACKETS_IN] += st.tp_drops;
    d.stats[STAT_DROPPED] += st.tp_drops;
}

// The counts are fetched first because they are gone once the socket is closed. Silencing must
// also come before close: the program may still hold its own copy of the socket, which closing
// ours would leave receiving. Setting sock to -1 makes a second call do nothing.
void close_station_socket(driver& d, pd_handle& h) {
    if (h.sock < 0) return;
    collect_kernel_counts(d, h.sock);
    d.att->silence_station_socket(h.sock);
    close(h.sock);
    h.sock = -1;
}

// Turns the rate into a 32-bit fraction of 2^32: 0.25 becomes 1073741824. A rate of 1 would give
// 2^32, which does not fit, so it is capped at UINT32_MAX.
uint32_t drop_share(double rate) {
    if (rate <= 0) return 0;
    if (rate >= 1) return UINT32_MAX;
    return uint32_t(std::ldexp(rate, 32));
}

uint8_t serve_access_type(driver& d, int conn, const pd_wire_msg& in, uint16_t& handle) {
    uint8_t if_class = uint8_t(in.regs.ax);
    uint16_t if_type = in.regs.bx;
    uint8_t if_number = uint8_t(in.regs.dx);
    uint16_t len = in.regs.cx;
    if (if_class != CLASS_DIX) return NO_CLASS;
    if (if_type != 0xFFFF && if_type != d.if_type) return NO_TYPE;
    if (if_number != 0) return NO_NUMBER;
    // Checked before the template is compared or copied, so neither reads past the data that came
    // nor writes past h.type.
    if (len > TYPE_MAX || len > in.data_len) return BAD_TYPE;
    // Open templates never overlap, not even within one connection. An empty template overlaps
    // everything, so a program that wants all frames can open only while no other handle exists,
    // and then blocks further ones.
    for (const auto& x : d.handles)
        if (types_overlap(x.type, x.type_len, in.data, len)) return TYPE_INUSE;
    if (d.handles.size() >= HANDLES_MAX) return NO_SPACE;
    pd_handle h{};
    h.conn = conn;
    if (len) std::memcpy(h.type, in.data, len);
    h.type_len = uint8_t(len);
    h.sock = d.relay ? -1 : d.att->station_socket(h.type, len, d.last_error);
    if (h.sock < 0 && !d.last_error.empty()) return NO_SPACE;
    h.handle = new_handle(d);
    d.handles.push_back(h);
    d.reply_fd = h.sock;
    handle = h.handle;
    return 0;
}

void forget_released(driver& d, int conn) {
    d.released.erase(std::remove_if(d.released.begin(), d.released.end(),
                                    [&](const auto& x) { return x.first == conn; }),
                     d.released.end());
}

// The socket is closed while the handle is still in the list, as the erase would lose its
// descriptor. Older entries of this connection are forgotten first, so released keeps one handle
// per connection, the one a later terminate may name.
void release(driver& d, int conn, uint16_t h) {
    if (pd_handle* x = find_handle(d, conn, h)) close_station_socket(d, *x);
    d.handles.erase(
        std::remove_if(d.handles.begin(), d.handles.end(),
                       [&](const pd_handle& x) { return x.conn == conn && x.handle == h; }),
        d.handles.end());
    forget_released(d, conn);
    d.released.emplace_back(conn, h);
}

uint8_t serve_send_pkt(driver& d, const pd_wire_msg& in) {
    uint16_t n = in.regs.cx;
    // CX must agree with the data that actually came, so the attachment never gets a length beyond
    // the message.
    if (n < PD_FRAME_MIN || n > PD_FRAME_MAX || n != in.data_len) {
        d.stats[STAT_ERRORS_OUT]++;
        d.last_error = "send_pkt: frame of " + std::to_string(n) + " bytes refused";
        return CANT_SEND;
    }
    // A frame lost on purpose counts as dropped, not as sent, and the caller still sees success.
    if (lose(d)) {
        d.stats[STAT_DROPPED]++;
        return 0;  // lost on the wire, as far as the sender can tell
    }
    if (!d.att->send(in.data, n, d.last_error)) {
        d.stats[STAT_ERRORS_OUT]++;
        return CANT_SEND;
    }
    d.stats[STAT_PACKETS_OUT]++;
    d.stats[STAT_BYTES_OUT] += n;
    return 0;
}

uint8_t serve_set_address(driver& d, int conn, const pd_wire_msg& in) {
    if (in.regs.cx != 6 || in.data_len < 6) return BAD_ADDRESS;
    if (in.data[0] & 1) return BAD_ADDRESS;  // a group address is no station's
    // The station address is shared by all handles, so it may not change under another program.
    if (held_by_others(d, conn)) return CANT_SET;
    station_addr a;
    std::memcpy(a.data(), in.data, 6);
    if (!d.att->set_address(a, d.last_error)) return CANT_SET;
    return 0;
}

// The handle is checked before the other programs are, so a stranger's handle gives BAD_HANDLE
// even when CANT_TERMINATE would apply too. On success the caller's own handles and its released
// entry go as well; terminating is only a flag here.
uint8_t serve_terminate(driver& d, int conn, uint16_t h) {
    bool ours = find_handle(d, conn, h) ||
                std::any_of(d.released.begin(), d.released.end(),
                            [&](const auto& x) { return x.first == conn && x.second == h; });
    if (!ours) return BAD_HANDLE;
    if (held_by_others(d, conn)) return CANT_TERMINATE;
    driver_drop_connection(d, conn);
    d.terminating = true;
    return 0;
}

bool for_station(const driver& d, const uint8_t* frame) {
    station_addr me = d.att->address();
    // The lowest bit of the first address byte marks broadcast and multicast, which every station
    // takes.
    bool group = frame[0] & 1;
    return group || std::memcmp(frame, me.data(), 6) == 0;
}

// Compares templates with the bytes from offset 12, after the two 6-byte addresses. Callers must
// check the length first, because n - 12 is unsigned and would wrap for a shorter frame. As open
// templates never overlap, at most one can match and the order of the handles does not matter.
const pd_handle* matching_handle(const driver& d, const uint8_t* frame, std::size_t n) {
    for (const auto& h : d.handles) {
        if (h.type_len <= n - 12 && std::memcmp(frame + 12, h.type, h.type_len) == 0) return &h;
    }
    return nullptr;
}

}  // namespace

// Compares only the shorter length: 08 00 overlaps 08 00 45 but not 08 06. Length 0 overlaps
// anything.
bool types_overlap(const uint8_t* a, std::size_t an, const uint8_t* b, std::size_t bn) {
    std::size_t n = std::min(an, bn);
    return n == 0 || std::memcmp(a, b, n) == 0;
}

// Starts from an empty reply that echoes function and seq, lets the case fill it, and turns any
// error code into the error form at the end. Cases may therefore leave partial results behind when
// they fail.
void driver_call(driver& d, int conn, const pd_wire_msg& in, pd_wire_msg& out, uint8_t* out_data) {
    out = pd_wire_msg{};
    out.kind = PD_WIRE_REPLY;
    out.function = in.function;
    out.seq = in.seq;
    out.data = out_data;
    uint8_t err = 0;
    uint16_t bx = in.regs.bx;
    switch (in.function) {
        case PD_DRIVER_INFO: {
            out.regs.bx = DRIVER_VERSION;
            out.regs.cx = uint16_t(CLASS_DIX << 8 | 0);  // CH class, CL number
            out.regs.dx = d.if_type;
            out.regs.ax = FUNCTIONALITY;
            // A long name is cut so that its closing zero still fits in the data.
            std::size_t n = std::min<std::size_t>(d.name.size(), PD_DATA_MAX - 1);
            std::memcpy(out_data, d.name.data(), n);
            out_data[n] = 0;
            out.data_len = uint16_t(n + 1);
            break;
        }
        case PD_ACCESS_TYPE: {
            uint16_t h = 0;
            err = serve_access_type(d, conn, in, h);
            if (!err) out.regs.ax = h;
            if (!err && d.reply_fd >= 0) {
                out.flags = PD_WIRE_SOCKET;
                // The program gets the loss rate because frames on its own socket never pass
                // lose() here. The data is 4 bytes of drop share, then, if the attachment has a
                // route that fits, the 6 address bytes and the route from offset 10: a 12-byte
                // route gives 22 bytes in all.
                pd_put32(out_data, drop_share(d.drop_rate));
                out.data_len = 4;
                std::string route = d.att->station_socket_route();
                if (!route.empty() && route.size() <= PD_DATA_MAX - 10) {
                    station_addr a = d.att->address();
                    std::memcpy(out_data + 4, a.data(), 6);
                    std::memcpy(out_data + 10, route.data(), route.size());
                    out.data_len = uint16_t(10 + route.size());
                }
            }
            break;
        }
        case PD_RELEASE_TYPE:
            if (!find_handle(d, conn, bx))
                err = BAD_HANDLE;
            else
                release(d, conn, bx);
            break;
        case PD_SEND_PKT:
            err = serve_send_pkt(d, in);
            break;
        case PD_TERMINATE:
            err = serve_terminate(d, conn, bx);
            break;
        case PD_GET_ADDRESS:
            if (!find_handle(d, conn, bx)) {
                err = BAD_HANDLE;
            } else if (in.regs.cx < 6) {
                err = NO_SPACE;
            } else {
                station_addr a = d.att->address();
                std::memcpy(out_data, a.data(), 6);
                out.data_len = 6;
                out.regs.cx = 6;
            }
            break;
        case PD_RESET_INTERFACE:
            if (!find_handle(d, conn, bx)) err = BAD_HANDLE;
            break;
        case PD_GET_STATISTICS:
            if (!find_handle(d, conn, bx)) {
                err = BAD_HANDLE;
            } else {
                // The counters are totals for the whole driver, so the drops of every station
                // socket are collected, not just the caller's.
                for (auto& x : d.handles)
                    if (x.sock >= 0) collect_kernel_counts(d, x.sock);
                for (int i = 0; i < STAT_COUNT; i++) pd_put32(out_data + 4 * i, d.stats[i]);
                out.data_len = 4 * STAT_COUNT;
            }
            break;
        case PD_SET_ADDRESS:
            err = serve_set_address(d, conn, in);
            break;
        default:
            err = BAD_COMMAND;
            break;
    }
    // An error reply carries nothing but the carry flag and the code in the high byte of DX: code
    // 5 gives DX 0x0500.
    if (err) {
        out.flags = 0;
        out.carry = true;
        out.regs = pd_regs{};
        out.regs.dx = uint16_t(err << 8);
        out.data_len = 0;
    }
}

// A frame of bad length counts only as an error, and one for another station is not counted at
// all. Every other frame counts as received, and also as dropped when it is lost on purpose or no
// template matches.
const pd_handle* driver_route(driver& d, const uint8_t* frame, std::size_t n) {
    if (n < PD_FRAME_MIN || n > PD_FRAME_MAX) {
        d.stats[STAT_ERRORS_IN]++;
        return nullptr;
    }
    if (!for_station(d, frame)) return nullptr;
    d.stats[STAT_PACKETS_IN]++;
    d.stats[STAT_BYTES_IN] += uint32_t(n);
    if (lose(d)) {
        d.stats[STAT_DROPPED]++;
        return nullptr;
    }
    if (const pd_handle* h = matching_handle(d, frame, n)) return h;
    d.stats[STAT_DROPPED]++;
    return nullptr;
}

bool driver_wants(const driver& d, const uint8_t* frame, std::size_t n) {
    // The length test must stay first, since the other two read the frame's header.
    return n >= PD_FRAME_MIN && n <= PD_FRAME_MAX && for_station(d, frame) &&
           matching_handle(d, frame, n);
}

void driver_add_report(driver& d, const uint8_t* block, std::size_t n) {
    // A report of any other size is ignored whole, so the block is never read past its end.
    if (n != PD_STATS_SIZE) return;
    for (int i = 0; i < STAT_COUNT; i++) d.stats[i] += pd_get32(block + 4 * i);
}

void driver_count_error_in(driver& d) {
    d.stats[STAT_ERRORS_IN]++;
}
void driver_count_dropped(driver& d) {
    d.stats[STAT_DROPPED]++;
}

void driver_drop_connection(driver& d, int conn) {
    // Sockets are closed before the erase, which would otherwise drop their descriptors unclosed.
    for (auto& x : d.handles)
        if (x.conn == conn) close_station_socket(d, x);
    d.handles.erase(std::remove_if(d.handles.begin(), d.handles.end(),
                                   [&](const pd_handle& x) { return x.conn == conn; }),
                    d.handles.end());
    forget_released(d, conn);
}
