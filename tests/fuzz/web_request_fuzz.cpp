// The parts of a request the web interface reads itself: the method and path a route is
// chosen by, the Authorization, Last-Event-ID and Host headers. The input is split at its
// first three zero bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view part[4];
    for (int i = 0; i < 3; ++i) {
        std::size_t z = in.find('\0');
        part[i] = in.substr(0, z);
        in = z == std::string_view::npos ? std::string_view() : in.substr(z + 1);
    }
    part[3] = in;
    route r = route_request(part[0], part[1]);
    if (r.kind == route_kind::cancel && (r.port < 1 || r.port > 3)) __builtin_trap();
    if (r.kind != route_kind::bad_path && part[1].find("/../") != std::string_view::npos)
        __builtin_trap();
    bearer_ok(part[2], part[3]);
    if (!part[3].empty() && !bearer_ok("Bearer " + std::string(part[3]), part[3])) __builtin_trap();
    last_event_id(part[2]);
    host_allowed(part[2], true);
    return 0;
}
