// A print job as the server keeps it, and the line of jobs of one port (a field of the
// port's record, server/port.h). server/jobs.h says how jobs begin and end.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

#include "spool/spool.h"

struct job {
    uint32_t id = 0;
    uint64_t number = 0;  // across ports and runs, as the history and the web know it
    spool_job spool;
    uint8_t owner[6] = {};
    std::string user;  // the station's name, or its address
    std::string name;  // "lpt1 from NAME (ADDRESS)"
    bool closed = false;
    bool cancelled = false;
    std::string cancel_reason;  // who cancelled it: "by the operator", ...
    std::string kept;           // a failed job's spool file, kept for a reprint
    bool begun = false;
    bool end_told = false;
    bool restored = false;  // left by a previous run, or a kept job printed again
    bool reprint = false;   // printed again whole: from its first byte the spool holds
    uint32_t frames_left = 0;
    uint64_t bytes = 0;
    int64_t last_data_ms = 0;
    time_t start = 0;
};

struct port_jobs {
    std::deque<std::unique_ptr<job>> line;  // in print order; the front one prints
    std::deque<uint32_t> frames;            // the job of every queued frame, in order
    uint32_t next_id = 1;
    uint64_t next_number = 1;
    bool spool_full = false;  // said once until the spool takes data again
};
