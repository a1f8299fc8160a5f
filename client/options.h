// lanctl's command line, read into one record; the help text that documents it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/exchange.h"

enum class attach_kind { segment, interface, vector, stream, vde };

struct lanctl_options {
    attach_kind kind = attach_kind::segment;
    std::string segment = "default";
    std::string interface;
    std::string path;  // stream: the hub's socket; vde: the switch's directory
    uint8_t vector = 0;
    std::optional<station_addr> address;
    std::optional<station_addr> server;
    client_limits limits;
    std::string capture;        // pcap file of this station's frames; empty: none
    uint64_t capture_size = 0;  // bytes of one capture file before it rotates; 0: no limit
    bool json = false;
    bool help = false;
    bool version = false;
    std::string command;  // print, query, cancel, screen, watch
    int port = -1;        // 0..2: print --port, cancel PORT
    std::string printer;  // print --printer, query NAME
    std::vector<std::string> files;
};

// False with `err` when the command line is wrong; `help` or `version` set stops before
// anything else.
bool parse_options(int argc, char** argv, lanctl_options& o, std::string& err);

extern const char LANCTL_HELP[];
