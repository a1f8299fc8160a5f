// The progress bar of a print job on standard error: bytes acknowledged, share of the
// whole when known, and the rate. Drawn only on a terminal, at most ten times a second.
#pragma once

#include <cstdint>
#include <cstdio>

#include "client/exchange.h"

class progress_bar {
  public:
    // `total` -1 when unknown. Draws nothing unless `out` is a terminal.
    progress_bar(std::FILE* out, long long total);
    void update(uint64_t acked);
    // Draws the last state and ends the line.
    void finish();

  private:
    void draw(uint64_t acked);
    std::FILE* out_;
    long long total_;
    bool on_;
    bool drawn_ = false;
    uint64_t last_acked_ = 0;
    client_clock::time_point start_, last_draw_;
};
