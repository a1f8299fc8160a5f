// The messages between a program and `pktdrv` on a vector's socket, shared by both sides.
//
// The socket is a SOCK_SEQPACKET connection, so every message is one datagram. The driver
// speaks first: a 16-byte greeting laid out like the entry of a DOS packet driver (a short
// jump, then "PKT DRVR" and a zero at bytes 3..11), followed by the wire version. After it
// each message is a fixed header and a data block, all numbers little-endian:
//
//   0     kind      PD_WIRE_CALL, PD_WIRE_REPLY, PD_WIRE_FRAME, PD_WIRE_REPORT
//   1     function  the driver function (AH) of a call and its reply; 0 otherwise
//   2     carry     reply: 1 failed, the error code in DH; else 0
//   3     flags     PD_WIRE_SOCKET or 0
//   4..7  seq       a call's number, repeated in its reply; 0 otherwise
//   8..15 ax bx cx dx
//   16,17 data_len  bytes of data that follow, at most PD_DATA_MAX
//
// A call's registers are those the function loads, its data what DS:SI or ES:DI points at
// (type bytes, the frame, the new address). A reply carries the out-registers and what the
// driver hands back through memory (name, address, statistics).
//
// Frames. Unless it relays, the driver passes each registered program a socket of its
// own: the access_type reply has PD_WIRE_SOCKET set and carries the descriptor as
// SCM_RIGHTS. Its data is the drop share for --drop-rate (u32, of 2^32), which the
// program applies as it reads and sends. On an interface the socket is a packet socket
// bound to it, its filter (type and station) locked, and sends a frame as it is. On the
// virtual segment (a two-byte type) it is the datagram socket named by the type beside
// the station's, and the data goes on with the station address (6 bytes) and the
// segment's directory: the program sends a frame for one station to that station's
// socket for the frame's type, else to the station's own, and group frames through the
// driver. Frames then never pass through the driver. Otherwise (a relay medium, or
// --relay) a PD_WIRE_FRAME from the driver carries BX the handle, CX the length and the
// frame; a PD_WIRE_FRAME from a program is send_pkt without a reply (CX the length),
// whose failures the driver only counts. A PD_WIRE_REPORT from a program (no reply)
// carries the counts its own sockets gathered since its last report, laid out as the
// statistics block; the driver adds them to its own.
//
// Version 2 added the flags byte, the passed socket, frames from programs and reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "proto/pd_calls.h"

enum : uint8_t {
    PD_WIRE_CALL = 1,
    PD_WIRE_REPLY = 2,
    PD_WIRE_FRAME = 3,
    PD_WIRE_REPORT = 4,
};

enum : uint8_t {
    PD_WIRE_SOCKET = 1,  // the message carries a packet socket (SCM_RIGHTS)
};

inline constexpr std::size_t PD_GREETING_SIZE = 16;  // bytes
inline constexpr uint16_t PD_WIRE_VERSION = 2;
inline constexpr std::size_t PD_STATS_SIZE = 28;   // bytes: seven u32 counters
inline constexpr std::size_t PD_WIRE_HEADER = 18;  // bytes
inline constexpr std::size_t PD_WIRE_MAX = PD_WIRE_HEADER + PD_DATA_MAX;  // bytes

// The counters of the statistics block (and of a report), in the standard's order.
enum : int {
    STAT_PACKETS_IN,
    STAT_PACKETS_OUT,
    STAT_BYTES_IN,
    STAT_BYTES_OUT,
    STAT_ERRORS_IN,
    STAT_ERRORS_OUT,
    STAT_DROPPED,
    STAT_COUNT
};
static_assert(STAT_COUNT * 4 == PD_STATS_SIZE);

struct pd_wire_msg {
    uint8_t kind = 0;
    uint8_t function = 0;
    bool carry = false;
    uint8_t flags = 0;
    uint32_t seq = 0;
    pd_regs regs;
    const uint8_t* data = nullptr;  // decode: points into the decoded buffer
    uint16_t data_len = 0;
};

inline void pd_put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void pd_put32(uint8_t* p, uint32_t v) {
    pd_put16(p, uint16_t(v));
    pd_put16(p + 2, uint16_t(v >> 16));
}
inline uint16_t pd_get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t pd_get32(const uint8_t* p) {
    return pd_get16(p) | uint32_t(pd_get16(p + 2)) << 16;
}

// The driver's greeting: bytes 3..10 read "PKT DRVR", as a packet driver's entry does.
inline void pd_wire_greeting(uint8_t g[PD_GREETING_SIZE]) {
    static const uint8_t head[12] = {0xEB, 0x09, 0x90, 'P', 'K', 'T', ' ', 'D', 'R', 'V', 'R', 0};
    std::memcpy(g, head, sizeof head);
    pd_put16(g + 12, PD_WIRE_VERSION);
    pd_put16(g + 14, 0);
}

inline bool pd_wire_is_driver(const uint8_t* g, std::size_t n) {
    return n >= 11 && std::memcmp(g + 3, "PKT DRVR", 8) == 0;
}

// The wire version a greeting announces; 0 when it is too short to say.
inline uint16_t pd_wire_version(const uint8_t* g, std::size_t n) {
    return n >= 14 ? pd_get16(g + 12) : 0;
}

// Writes `m` into `buf` (PD_WIRE_MAX bytes); its size, or 0 when the data is too long.
inline std::size_t pd_wire_encode(const pd_wire_msg& m, uint8_t* buf) {
    if (m.data_len > PD_DATA_MAX) return 0;
    buf[0] = m.kind;
    buf[1] = m.function;
    buf[2] = m.carry ? 1 : 0;
    buf[3] = m.flags;
    pd_put32(buf + 4, m.seq);
    pd_put16(buf + 8, m.regs.ax);
    pd_put16(buf + 10, m.regs.bx);
    pd_put16(buf + 12, m.regs.cx);
    pd_put16(buf + 14, m.regs.dx);
    pd_put16(buf + 16, m.data_len);
    if (m.data_len) std::memcpy(buf + PD_WIRE_HEADER, m.data, m.data_len);
    return PD_WIRE_HEADER + m.data_len;
}

// Reads one message of `n` bytes; false unless it is whole and well formed. `m.data`
// then points into `buf`.
inline bool pd_wire_decode(const uint8_t* buf, std::size_t n, pd_wire_msg& m) {
    if (n < PD_WIRE_HEADER || n > PD_WIRE_MAX) return false;
    if (buf[0] < PD_WIRE_CALL || buf[0] > PD_WIRE_REPORT || buf[2] > 1 || buf[3] > PD_WIRE_SOCKET)
        return false;
    uint16_t len = pd_get16(buf + 16);
    if (len != n - PD_WIRE_HEADER) return false;
    m.kind = buf[0];
    m.function = buf[1];
    m.carry = buf[2] == 1;
    m.flags = buf[3];
    m.seq = pd_get32(buf + 4);
    m.regs.ax = pd_get16(buf + 8);
    m.regs.bx = pd_get16(buf + 10);
    m.regs.cx = pd_get16(buf + 12);
    m.regs.dx = pd_get16(buf + 14);
    m.data_len = len;
    m.data = len ? buf + PD_WIRE_HEADER : nullptr;
    return true;
}

// The name of a vector's socket in the driver directory: "0x60" .. "0x7F".
inline void pd_vector_name(uint8_t vector, char name[5]) {
    static const char hex[] = "0123456789ABCDEF";
    name[0] = '0';
    name[1] = 'x';
    name[2] = hex[vector >> 4];
    name[3] = hex[vector & 15];
    name[4] = 0;
}

inline constexpr uint8_t PD_VECTOR_FIRST = 0x60;
inline constexpr uint8_t PD_VECTOR_LAST = 0x7F;
