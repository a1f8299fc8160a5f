// An attachment that also writes every frame it sends or receives to a capture. Works
// for any attachment: it only passes the calls on.
//
// Its descriptor is an epoll set of the inner attachment's and of a timer, so the owner's
// event loop needs nothing new: it becomes readable when a frame waits or the capture is
// due to be written, and receive() writes it then (and may return 0).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "attach/attachment.h"
#include "attach/capture.h"

using capture_log = std::function<void(const std::string&)>;
// Whether a received frame goes into the capture; every sent frame does.
using capture_filter = std::function<bool(const uint8_t* frame, std::size_t n)>;

// nullptr with `err` when the descriptors cannot be made; `log` takes the capture's
// notes (trouble writing, and the end of it); without `keep` every frame is captured.
std::unique_ptr<attachment> capture_attachment(std::unique_ptr<attachment> inner,
                                               std::unique_ptr<capture> cap, capture_log log,
                                               std::string& err, capture_filter keep = {});
