// The command line of `pktdrv`.
#pragma once

#include <cstdint>
#include <string>

#include "pktdrv/attachment.h"

struct options {
    std::string interface;  // empty: the virtual segment
    std::string segment = "default";
    uint8_t vector = 0;  // 0: the first free one
    bool has_address = false;
    station_addr address{};
    bool foreground = false;
    double drop_rate = 0;       // share of frames lost on purpose
    std::string capture;        // pcap file of the frames sent and received; empty: none
    uint64_t capture_size = 0;  // bytes of one capture file before it rotates; 0: no limit
    bool help = false;
};

extern const char* const USAGE;

// False with `err` set on a malformed command line.
bool parse_options(int argc, char** argv, options& o, std::string& err);
