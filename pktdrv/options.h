// The command line of `pktdrv`.
#pragma once

#include <cstdint>
#include <string>

#include "attach/attachment.h"

struct options {
    std::string interface;  // empty: the virtual segment
    std::string segment = "default";
    std::string stream;  // the hub's socket path, or empty
    std::string group;   // of the hub's socket file; empty: only this user
    std::string vde;     // the VDE switch's directory, or empty
    uint8_t vector = 0;  // 0: the first free one
    bool has_address = false;
    station_addr address{};
    bool foreground = false;
    double drop_rate = 0;       // share of frames lost on purpose
    std::string capture;        // pcap file of the frames sent and received; empty: none
    uint64_t capture_size = 0;  // bytes of one capture file before it rotates; 0: no limit
    bool relay = false;         // on an interface: frames through the driver all the same
    bool help = false;
    bool version = false;
};

extern const char* const USAGE;

// False with `err` set on a malformed command line.
bool parse_options(int argc, char** argv, options& o, std::string& err);
