// What the server counts for its metrics: frames received and refused by kind, the HOLD
// and BUSY replies, jobs by port and outcome, the bytes printed.
#pragma once

#include <cstdint>

#include "proto/ports.h"

enum class frame_kind : uint8_t { print, query, cancel, screen, other };
inline constexpr int FRAME_KINDS = 5;
const char* frame_kind_name(frame_kind k);
frame_kind frame_kind_of(uint8_t cmd);

enum class job_end : uint8_t { printed, cancelled, failed, interrupted };
inline constexpr int JOB_ENDS = 4;
const char* job_end_name(job_end e);

struct tally_counts {
    uint64_t received[FRAME_KINDS] = {};
    uint64_t refused[FRAME_KINDS] = {};  // answered HOLD or BUSY, or dropped
    uint64_t hold_sent = 0;
    uint64_t busy_sent = 0;
    uint64_t jobs[PORT_COUNT][JOB_ENDS] = {};
    uint64_t bytes_printed[PORT_COUNT] = {};
};

extern tally_counts tally;

inline void tally_refused(uint8_t cmd) {
    ++tally.refused[static_cast<int>(frame_kind_of(cmd))];
}
