// The client through a running packet driver: the binding of net/ at one vector, the
// service's frame type opened with the receiver upcall, received frames taken from
// `receive_queue` and their buffers given back to `free_list`.
#pragma once

#include <memory>
#include <string>

#include "client/link.h"

// nullptr with `err` when no driver answers at `vector` or it refuses the frame type
// (another program of this station holds it).
std::unique_ptr<station_link> open_driver_link(uint8_t vector, std::string& err);
