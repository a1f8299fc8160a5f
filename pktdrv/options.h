// The command line of `pktdrv`.
#pragma once

#include <cstdint>
#include <string>

#include "attach/attachment_config.h"

struct options {
    attachment_config attach;  // the driver's medium; kind vector never
    uint8_t vector = 0;      // the vector served; 0: the first free one
    bool foreground = false;
    double drop_rate = 0;  // share of frames lost on purpose
    bool relay = false;    // on an interface: frames through the driver all the same
    bool help = false;
    bool version = false;
};

extern const char* const USAGE;

// False with `err` set on a malformed command line.
bool parse_options(int argc, char** argv, options& o, std::string& err);
