// The virtual segment of this machine: a directory of datagram sockets, one per station.
#pragma once

#include <memory>
#include <string>

#include "attach/attachment.h"

// The virtual segment `name` in the driver directory; `addr` null: a stable locally
// administered address derived from the segment, `salt` and the host name (the next
// candidate when a live station has it). nullptr with `err` set on failure.
std::unique_ptr<attachment> open_segment(const std::string& name, const station_addr* addr,
                                         std::string& err, const std::string& salt = "");
// The same for a segment that exists already (some station or driver joined it): a
// misspelled name creates nothing and is told as no such segment.
std::unique_ptr<attachment> join_segment(const std::string& name, const station_addr* addr,
                                         std::string& err);
