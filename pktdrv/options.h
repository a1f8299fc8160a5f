// The command line of `pktdrv`.
#pragma once

#include <cstdint>
#include <string>

#include "attach/attachment.h"

struct options {
    std::string interface;  // empty: the virtual segment
    std::string segment = "default";
    uint8_t vector = 0;  // 0: the first free one
    bool has_address = false;
    station_addr address{};
    bool foreground = false;
    double drop_rate = 0;  // share of frames lost on purpose
    bool relay = false;    // on an interface: frames through the driver all the same
    bool help = false;
};

extern const char* const USAGE;

// False with `err` set on a malformed command line.
bool parse_options(int argc, char** argv, options& o, std::string& err);
