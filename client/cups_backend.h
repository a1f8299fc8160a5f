// The CUPS backend `tarvelin`: CUPS's desktops print to the printers behind a TARVELIN
// server. Run with no arguments it lists the printers the servers offer (CUPS's device
// discovery); run as CUPS runs a job, it prints its input to the printer of its device
// URI, tarvelin://SERVER/NAME, through the desktop's packet driver, as lanctl prints.
#pragma once

#include <optional>
#include <string>

#include "client/exchange.h"

// tarvelin://SERVER/NAME[?interface=IF&vector=0xNN&wait=SEC], SERVER an address with
// '-' between the pairs (a ':' would read as a port).
struct backend_uri {
    station_addr server{};
    std::string printer;
    std::string interface;  // the driver in /run/tarvelin/IF; empty: see backend_driver_dir
    std::optional<uint8_t> vector;
    std::optional<milliseconds> wait;
};

// False with `err` when `text` is no such URI, or names an interface that is no
// interface name (it becomes part of a path).
bool parse_backend_uri(const std::string& text, backend_uri& uri, std::string& err);

// What CUPS makes of a job's end (cups/backend.h's codes) for each status of lanctl.
int backend_exit_code(client_status st);

int cups_backend_main(int argc, char** argv);
