// A print job as lanctl and the CUPS backend run it: the servers asked which port
// carries the printer (or whether the port's server answers), then the job sent there,
// following on from the last sequence number this station sent to that port.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/print_job.h"
#include "client/query.h"

struct print_target {
    std::optional<station_addr> server;  // none: every server is asked
    int port = -1;                       // 0..2; -1: the port that carries `printer`
    std::string printer;
};

struct print_report {
    bool chosen = false;  // a server and port were found; then:
    station_addr server{};
    int port = 0;
    print_outcome outcome;
};

// `notes` hears what lanctl tells on standard error (where the job goes, what it waits
// for); `progress` the acknowledged byte count. ST_NOT_FOUND names the printers the
// servers offer in `err`.
client_status print_to(station_link& link, const print_target& target, print_source& src,
                       const client_limits& limits, const std::function<void(uint64_t)>& progress,
                       std::FILE* notes, print_report& report, std::string& err);

// The names the ports of these servers carry, each once, in the order they came; a
// port without a name has none.
std::vector<std::string> offered_printers(const std::vector<query_reply>& replies);
