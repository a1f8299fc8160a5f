// Cancelling this station's job on a port; the answer is a copy of the server's screen.
#pragma once

#include <optional>
#include <vector>

#include "client/exchange.h"

// `port` 0..2. Without a server every server cancels this station's job on that port,
// and each answers with its screen.
client_status run_cancel(station_link& link, const std::optional<station_addr>& server, int port,
                         const client_limits& limits, std::vector<reply_frame>& replies,
                         std::string& err);
