// What a request asks, decided from its method, path and headers before anything is
// rendered: the route, the Bearer token of a change, the Host a browser sent, the
// Last-Event-ID of a stream that comes back. The HTTP itself is libmicrohttpd's; these are
// the only parts of a request that are read here, and they are fuzzed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::size_t WEB_PATH_MAX = 256;

enum class route_kind {
    page,
    events,
    status,
    jobs,
    stations,
    metrics,
    cancel,   // POST /api/ports/N/cancel
    reprint,  // POST /api/jobs/ID/reprint
    not_found,
    bad_path,  // "..", ".", a control byte, too long
    wrong_method,
};

struct route {
    route_kind kind = route_kind::not_found;
    int port = 0;         // 1..3, cancel
    uint64_t job_id = 0;  // reprint
    const char* allow = "GET, HEAD";  // for a wrong method's Allow header
};

// `path` as libmicrohttpd hands it over: percent-decoded, without the query.
route route_request(std::string_view method, std::string_view path);
bool route_changes(route_kind k);

// Whether `authorization` is "Bearer SECRET" with this secret; the comparison takes the
// same time wherever the first difference is. False with an empty secret.
bool bearer_ok(std::string_view authorization, std::string_view secret);

// The id a stream asks to resume after: its decimal value, 0 when absent or not a number.
uint64_t last_event_id(std::string_view header);

// A server on loopback only answers requests whose Host names loopback (localhost,
// 127.x.y.z, [::1], with or without a port), so a page elsewhere cannot reach it by
// rebinding its own name to 127.0.0.1.
bool host_allowed(std::string_view host, bool loopback_only);
