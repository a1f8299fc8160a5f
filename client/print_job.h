// Printing: a job's bytes to one port of one server as PRINT_DATA frames.
//
// Frames carry up to DATA_MAX bytes and consecutive sequence numbers, one frame in
// flight: the ACK of a frame's seq lets the next go. Without an answer the same frame
// is sent again (the server acknowledges a repeat without printing it twice); HOLD
// pauses and sends it again; BUSY says who holds the port, once, and asks again until
// the port is free. The job ends with a frame without data, which leaves the port to
// others about 2 seconds later. SIGINT stops the job with that frame too.
// `last_sent` of the outcome is where the next job of this station may follow on.
#pragma once

#include <cstdio>
#include <functional>

#include "client/exchange.h"
#include "client/print_source.h"

struct print_job {
    station_addr server{};
    int port = 0;  // 0..2
    uint32_t first_seq = 0;
    // How long the first frame may go unanswered: longer when this station may still
    // hold an old reservation of the port, whose frames out of sequence get no reply.
    milliseconds first_silence{0};
    // Opens the job with a frame without data under first_seq: should that seq be the
    // last one the server took from this station, the repeat costs no data.
    bool probe = false;
};

struct print_outcome {
    uint64_t acked = 0;   // data bytes acknowledged
    uint32_t frames = 0;  // frames acknowledged, the last one included
    bool sent = false;    // at least one frame went out
    uint32_t last_sent = 0;
};

// ST_OK only when every byte and the last frame were acknowledged. BUSY texts and waits
// are told on `notes`; `progress` hears the acknowledged byte count after every ACK.
client_status run_print(station_link& link, const print_job& job, print_source& src,
                        const client_limits& limits, const std::function<void(uint64_t)>& progress,
                        std::FILE* notes, print_outcome& outcome, std::string& err);
