// One printer port as the server keeps it: `port_table[p]` for lpt1, lpt2, lpt3.
//
// The record is where everything the server knows of a port lives; read it, do not copy
// it (the status screen, the query reply and any page that shows the ports read it).
// First come the specified fields of a `port_entry`, in their order: the printer name,
// the printer state, the queue of print data and the reservation. Then the main loop's
// per-port state (the reset after a cancel, the progress seen, "out" on the screen), the
// reserve's (whether a printer is configured), the notices' (the state last told) and
// the jobs' (the line of jobs, server/job.h).
//
// Who writes what: the port table (server/ports.h) sets it up and ends reservations; the
// dispatcher takes and renews them and queues print data; the main loop feeds the queue
// to the printer and tracks its state; server/jobs.h keeps `jobs`. The printer itself,
// its device and the bytes it is fed are the printer record's (printers/printer.h).
#pragma once

#include <cstdint>

#include "net/pkt_buffer.h"
#include "proto/ports.h"
#include "server/job.h"

// The printer state as the operator was last told it (server/notice.h).
enum class printer_shown : uint8_t { unknown, on, off, paper_out, error };

struct port_notice {
    printer_shown told = printer_shown::unknown;
    printer_shown seen = printer_shown::unknown;
    uint32_t seen_since = 0;  // clock ticks
};

struct port {
    char name[11];         // upper case, "---" without a name
    uint16_t ready;        // 1 ready, 0 not
    pkt_queue queue;       // print data, oldest first; the head is printing
    int16_t buffered;      // buffers in queue
    uint16_t active;       // 1 while reserved by owner
    uint16_t may_receive;  // receive permission, "+" / "-" in the rcv column
    uint8_t owner[6];      // zero when none
    int32_t last_seq;
    int32_t last_time;  // clock ticks when the owner was last heard
    uint32_t bytes_in;

    uint16_t reset_countdown = 0;  // seconds until a cancelled port's printer is reset
    int16_t seen_left = 0;         // print_left as the previous pass saw it
    uint16_t out_shown = 0;        // "out" is in the status column

    bool has_printer = true;  // false: configured as none; print data gets BUSY

    // The station whose job a cancel cut short: the rest of that job gets BUSY with a
    // text until its empty frame, or RESERVE_TICKS of silence; it is never printed.
    bool cut_off = false;
    uint8_t cut_station[6] = {};
    int32_t cut_last_time = 0;  // clock ticks when that station was last heard

    port_notice notice;
    port_jobs jobs;
};

using port_entry = port;  // the record's older name, which callers still use

extern port port_table[PORT_COUNT];

inline constexpr per_port<port_table, &port::reset_countdown> reset_countdown{};
