// Telling the service manager how the program stands: one datagram to $NOTIFY_SOCKET, as
// systemd's Type=notify expects ("READY=1", "STATUS=..."). Without the variable nothing
// is sent.
#pragma once

#include <string>

// Sends `state` (lines of KEY=VALUE). True when it was sent or nobody listens; false with
// `err` naming the failing call.
bool notify_send(const std::string& state, std::string& err);
