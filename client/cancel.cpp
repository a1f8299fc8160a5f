// The cancel request.
#include "client/cancel.h"

#include "client/screen.h"

client_status run_cancel(station_link& link, const std::optional<station_addr>& server, int port,
                         const client_limits& limits, std::vector<reply_frame>& replies,
                         std::string& err) {
    // Each port has its own request code, counted up from CANCEL: port 2 sends CANCEL + 2. No
    // range check happens here.
    return run_screen_request(link, server, static_cast<uint8_t>(CANCEL + port), limits, replies,
                              err);
}
