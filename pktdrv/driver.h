// The packet driver functions as `pktdrv` serves them, apart from any socket.
//
// A `driver` record holds the handles that programs opened, the counters of the
// statistics block and the attachment that frames go out on. driver_call carries out one
// driver function for the program on connection `conn` and fills the reply; frames from
// the wire go through driver_route, which names the handle whose type template matches.
// When a connection closes, driver_drop_connection releases every handle it held.
//
// Unless it relays, access_type also opens the program's own socket (the attachment's
// station_socket) and leaves it in `reply_fd` for the reply to carry; the handle keeps
// the driver's copy, to read the kernel's counts from and to unhook at release, so that
// a program that keeps its copy after a release hears nothing more.
//
// Handles belong to the connection that opened them: another program gets bad_handle.
// terminate also takes a handle that its caller has already released (lanhalt releases
// before it terminates), and refuses with cant_terminate while another program holds one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "attach/attachment.h"
#include "proto/pd_calls.h"  // the error codes
#include "proto/pd_wire.h"

inline constexpr std::size_t TYPE_MAX = 16;     // bytes of a type template
inline constexpr std::size_t HANDLES_MAX = 64;  // open handles of all programs together
inline constexpr uint16_t DRIVER_VERSION = 1;
inline constexpr uint8_t CLASS_DIX = 1;      // Ethernet with DIX framing
inline constexpr uint8_t FUNCTIONALITY = 2;  // basic and extended functions

struct pd_handle {
    uint16_t handle;
    int conn;
    uint8_t type[TYPE_MAX];
    uint8_t type_len;
    int sock;  // our copy of the program's own packet socket, or -1 (relay)
};

struct driver {
    attachment* att = nullptr;
    std::string name;      // driver_info's name
    uint16_t if_type = 1;  // our own number for the kind of attachment
    std::vector<pd_handle> handles;
    std::vector<std::pair<int, uint16_t>> released;  // the last handle each connection released
    uint16_t next_handle = 1;
    uint32_t stats[STAT_COUNT] = {};
    double drop_rate = 0;  // share of frames lost on purpose, each way
    std::mt19937 rng{12345};
    bool terminating = false;  // set by a successful terminate
    std::string last_error;    // of the last failed access_type, send or set_address, for the log
    int reply_fd = -1;         // a socket that the reply just built must carry
    bool relay = false;        // no station sockets: every frame passes through here
};

// Carries out the call `in` from `conn`; `out` gets the reply, its data in `out_data`
// (PD_DATA_MAX bytes).
void driver_call(driver& d, int conn, const pd_wire_msg& in, pd_wire_msg& out, uint8_t* out_data);

// The handle that takes a frame of `n` bytes from the wire, or nullptr: it must be
// addressed to the station, or be broadcast or multicast, and match a type template.
// Counts the frame in the statistics.
const pd_handle* driver_route(driver& d, const uint8_t* frame, std::size_t n);
// Whether a program would take the frame (as driver_route, without counting or losing it).
bool driver_wants(const driver& d, const uint8_t* frame, std::size_t n);

// Adds a program's report on its own sockets (PD_STATS_SIZE bytes, the statistics
// block's layout).
void driver_add_report(driver& d, const uint8_t* block, std::size_t n);

// Counts a frame that could not be read from the wire, or could not be handed on.
void driver_count_error_in(driver& d);
void driver_count_dropped(driver& d);

void driver_drop_connection(driver& d, int conn);

// True when the two templates would take the same frames: one is a prefix of the other.
bool types_overlap(const uint8_t* a, std::size_t an, const uint8_t* b, std::size_t bn);
