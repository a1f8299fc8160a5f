// The client's way onto the segment: send a frame, take a waiting one, sleep until one
// may wait. Adapters present an attachment of attach/ or the packet driver binding of
// net/ this way; tests put an in-memory station behind it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "attach/attachment.h"

class station_link {
  public:
    virtual ~station_link() = default;
    // Sends one whole frame as given. False with `err` set on failure.
    virtual bool send(const uint8_t* frame, std::size_t n, std::string& err) = 0;
    // Takes one waiting frame without blocking: its length, 0 when none waits, -1 on an
    // error (with `err`).
    virtual ssize_t receive(uint8_t* buf, std::size_t cap, std::string& err) = 0;
    // Returns when a frame may wait, a signal arrives or `timeout_ms` pass.
    virtual void wait(int timeout_ms) = 0;
    virtual station_addr address() const = 0;
};
