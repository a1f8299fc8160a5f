// lanctl's command line, read into one record; the help text that documents it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "attach/attachment_config.h"
#include "client/exchange.h"

struct lanctl_options {
    attachment_config attach;  // this station's medium, or the driver it goes through
    std::optional<station_addr> server;
    client_limits limits;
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

extern const std::string LANCTL_HELP;
