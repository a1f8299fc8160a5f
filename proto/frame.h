// Frames of the print service: raw Ethernet frames of type 0x8086.
//
// A frame is the Ethernet header, the service's own header and the payload:
//
//   offset size field
//        0    6 dest   destination station address
//        6    6 src    source station address
//       12    2 type   0x80 0x86 (network order)
//       14    1 cmd    command code
//       15    4 seq    sequence number, little-endian
//       19    2 len    payload bytes that count, little-endian
//       21  len data   payload
//
// `seq` and `len` stand at odd offsets, so every field is read and written byte by byte
// through the accessors below; no record is laid over a frame. A client sends a
// request, the server answers with at most one reply addressed to the sender. The
// command code also carries the port (0, 1, 2 for lpt1, lpt2, lpt3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// How a BUSY text begins for the rest of a job that a cancel on the server cut short
// ("Job cancelled on lpt1 (HP)."): lanctl stops there and ends the job.
inline constexpr char JOB_CANCELLED_TEXT[] = "Job cancelled on lpt";

inline constexpr uint16_t FRAME_TYPE = 0x8086;
// FRAME_TYPE as the type field carries it, high byte first.
inline constexpr uint8_t FRAME_TYPE_BYTES[2] = {FRAME_TYPE >> 8, FRAME_TYPE & 0xFF};
inline constexpr std::size_t FRAME_HEADER = 21;  // bytes
inline constexpr std::size_t FRAME_MIN = 60;     // bytes, the shortest Ethernet frame
inline constexpr std::size_t FRAME_MAX = 1514;   // bytes, the longest, without its checksum
inline constexpr std::size_t DATA_MAX = FRAME_MAX - FRAME_HEADER;  // 1493 bytes

inline constexpr std::size_t OFF_DEST = 0;
inline constexpr std::size_t OFF_SRC = 6;
inline constexpr std::size_t OFF_TYPE = 12;
inline constexpr std::size_t OFF_CMD = 14;
inline constexpr std::size_t OFF_SEQ = 15;
inline constexpr std::size_t OFF_LEN = 19;
inline constexpr std::size_t OFF_DATA = 21;
inline constexpr std::size_t ADDR_LEN = 6;  // bytes of a station address

// Command codes.
enum : uint8_t {
    PRINT_DATA = 0,  // 0, 1, 2: print data for port 0, 1, 2
    QUERY = 3,
    CANCEL = 4,  // 4, 5, 6: cancel the sender's job on port 0, 1, 2
    SCREEN_REQUEST = 7,
    NOT_FOUND = 8,
    ACK = 9,
    SCREEN_REPLY = 10,
    BUSY = 11,
    HOLD = 12,
};

// Send lengths of the replies, in bytes.
inline constexpr uint16_t ACK_SEND_LEN = 60;
inline constexpr uint16_t HOLD_SEND_LEN = 60;
inline constexpr uint16_t BUSY_SEND_LEN = 200;
inline constexpr uint16_t QUERY_SEND_LEN = 200;
inline constexpr uint16_t SCREEN_SEND_LEN = 1514;

// query_payload: 107 bytes; offsets from the first payload byte.
inline constexpr uint16_t QUERY_PAYLOAD_LEN = 107;
inline constexpr std::size_t QP_PORT_NAMES = 0;      // 3 x 10 name bytes, blank-filled
inline constexpr std::size_t QP_NAMES_END = 30;      // zero byte behind the 30 name bytes
inline constexpr std::size_t QP_PORT_BUFFERED = 31;  // 3 x 16-bit little-endian
inline constexpr std::size_t QP_PORT_ACTIVE = 37;    // 3 x 16-bit little-endian
inline constexpr std::size_t QP_FREE_BUFFERS = 43;   // 16-bit little-endian
inline constexpr std::size_t QP_OWNER_TEXT = 45;     // 17 characters and a zero byte
inline constexpr std::size_t QP_OWNER_NAME = 85;     // up to 10 characters and a zero byte
inline constexpr std::size_t QP_NAME_FIELD = 10;     // bytes of one printer name field

// screen_payload: the characters of rows 1 to 14 and a zero byte.
inline constexpr uint16_t SCREEN_PAYLOAD_LEN = 1121;
inline constexpr std::size_t SCREEN_COPY_ROWS = 14;

inline const uint8_t* frame_dest(const uint8_t* f) {
    return f + OFF_DEST;
}
inline const uint8_t* frame_src(const uint8_t* f) {
    return f + OFF_SRC;
}
inline uint16_t frame_type(const uint8_t* f) {
    return static_cast<uint16_t>(f[OFF_TYPE] << 8 | f[OFF_TYPE + 1]);
}
inline uint8_t frame_cmd(const uint8_t* f) {
    return f[OFF_CMD];
}
inline uint32_t frame_seq(const uint8_t* f) {
    return static_cast<uint32_t>(f[OFF_SEQ]) | static_cast<uint32_t>(f[OFF_SEQ + 1]) << 8 |
           static_cast<uint32_t>(f[OFF_SEQ + 2]) << 16 |
           static_cast<uint32_t>(f[OFF_SEQ + 3]) << 24;
}
inline uint16_t frame_len(const uint8_t* f) {
    return static_cast<uint16_t>(f[OFF_LEN] | f[OFF_LEN + 1] << 8);
}
inline uint8_t* frame_data(uint8_t* f) {
    return f + OFF_DATA;
}
inline const uint8_t* frame_data(const uint8_t* f) {
    return f + OFF_DATA;
}

inline void set_frame_dest(uint8_t* f, const uint8_t* a) {
    std::memcpy(f + OFF_DEST, a, ADDR_LEN);
}
inline void set_frame_src(uint8_t* f, const uint8_t* a) {
    std::memcpy(f + OFF_SRC, a, ADDR_LEN);
}
inline void set_frame_type(uint8_t* f, uint16_t type) {
    f[OFF_TYPE] = static_cast<uint8_t>(type >> 8);
    f[OFF_TYPE + 1] = static_cast<uint8_t>(type);
}
inline void set_frame_cmd(uint8_t* f, uint8_t cmd) {
    f[OFF_CMD] = cmd;
}
inline void set_frame_seq(uint8_t* f, uint32_t seq) {
    for (int i = 0; i < 4; ++i) f[OFF_SEQ + i] = static_cast<uint8_t>(seq >> (8 * i));
}
inline void set_frame_len(uint8_t* f, uint16_t len) {
    f[OFF_LEN] = static_cast<uint8_t>(len);
    f[OFF_LEN + 1] = static_cast<uint8_t>(len >> 8);
}

// 16-bit little-endian numbers inside a payload.
inline uint16_t get_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Starts the reply to `request` in `reply`, which is `send_len` bytes long: zeroes it,
// then dest = the request's src, src = `src`, type and seq copied from the request,
// cmd and len as given. The caller fills the payload.
void frame_reply_header(uint8_t* reply, std::size_t send_len, const uint8_t* request,
                        const uint8_t* src, uint8_t cmd, uint16_t len);
