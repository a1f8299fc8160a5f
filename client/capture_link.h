// A link that also writes every frame it sends or receives to a capture: lanctl's side
// of the traffic, whichever way it reaches the segment.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/link.h"
#include "attach/capture.h"

// `log` takes the capture's notes (trouble writing, and the end of it).
std::unique_ptr<station_link> make_capture_link(std::unique_ptr<station_link> inner,
                                                std::unique_ptr<capture> cap,
                                                std::function<void(const std::string&)> log);
