// The packet driver interface as both sides of the driver socket see it: function
// numbers, the registers of a call and the standard error codes.
//
// Error codes: 1 bad_handle, 2 no_class, 3 no_type, 4 no_number, 5 bad_type,
// 6 no_multicast, 7 cant_terminate, 8 bad_mode, 9 no_space, 10 type_inuse,
// 11 bad_command, 12 cant_send, 13 cant_set, 14 bad_address, 15 no_interface.
#pragma once

#include <cstdint>

// Packet driver function numbers (AH).
enum : uint8_t {
    PD_DRIVER_INFO = 1,
    PD_ACCESS_TYPE = 2,
    PD_RELEASE_TYPE = 3,
    PD_SEND_PKT = 4,
    PD_TERMINATE = 5,
    PD_GET_ADDRESS = 6,
    PD_RESET_INTERFACE = 7,
    PD_GET_STATISTICS = 24,
    PD_SET_ADDRESS = 25,
};

// The frame that send_pkt takes and a receiver gets: its Ethernet header at least, and
// no checksum.
inline constexpr std::size_t PD_FRAME_MIN = 14;    // bytes
inline constexpr std::size_t PD_FRAME_MAX = 1514;  // bytes

inline constexpr uint16_t PD_DATA_MAX = 1536;  // bytes of a call's data block either way

struct pd_regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
};

enum : uint16_t {
    BAD_HANDLE = 1,
    NO_CLASS = 2,
    NO_TYPE = 3,
    NO_NUMBER = 4,
    BAD_TYPE = 5,
    NO_MULTICAST = 6,
    CANT_TERMINATE = 7,
    BAD_MODE = 8,
    NO_SPACE = 9,
    TYPE_INUSE = 10,
    BAD_COMMAND = 11,
    CANT_SEND = 12,
    CANT_SET = 13,
    BAD_ADDRESS = 14,
    NO_INTERFACE = 15,
};
