// The routes and the few headers read: the checks that stand before any handler runs.
#include "web/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <string>

namespace {

// The limit on length keeps number() from overflowing: 18 digits reach 999999999999999999, well
// below 2^64. Empty text is refused, so an absent value does not pass as 0.
bool all_digits(std::string_view s, std::size_t max) {
    if (s.empty() || s.size() > max) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Checks nothing itself; callers must have passed the text through all_digits first.
uint64_t number(std::string_view s) {
    uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
}

bool path_bad(std::string_view path) {
    if (path.empty() || path[0] != '/' || path.size() > WEB_PATH_MAX) return true;
    std::size_t start = 1;
    // With <= a trailing slash gives one last empty segment, and start then moves past the end.
    // Whole segments are compared, so "/a/../b" is bad while "/a..b" is not.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(start, end - start);
        if (seg == ".." || seg == ".") return true;
        start = end + 1;
    }
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '\\') return true;
    }
    return false;
}

// "/api/ports/N/cancel" or "/api/jobs/ID/reprint": the middle part, else empty.
std::string_view middle(std::string_view path, std::string_view head, std::string_view tail) {
    // With <= the middle part is never empty and head and tail cannot overlap: "/api/ports/cancel"
    // has 17 characters, fewer than the 18 of both together.
    if (path.size() <= head.size() + tail.size()) return {};
    if (path.substr(0, head.size()) != head) return {};
    if (path.substr(path.size() - tail.size()) != tail) return {};
    return path.substr(head.size(), path.size() - head.size() - tail.size());
}

bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // tolower is undefined for negative values, so bytes above 0x7F must be cast to unsigned
    // first.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

bool route_changes(route_kind k) {
    return k == route_kind::cancel || k == route_kind::reprint;
}

route route_request(std::string_view method, std::string_view path) {
    route r;
    // Comes before the method check, so a bad path is reported as such whatever the method.
    if (path_bad(path)) {
        r.kind = route_kind::bad_path;
        return r;
    }
    if (path == "/") r.kind = route_kind::page;
    else if (path == "/events") r.kind = route_kind::events;
    else if (path == "/api/status") r.kind = route_kind::status;
    else if (path == "/api/jobs") r.kind = route_kind::jobs;
    else if (path == "/api/stations") r.kind = route_kind::stations;
    else if (path == "/metrics") r.kind = route_kind::metrics;
    else if (std::string_view n = middle(path, "/api/ports/", "/cancel");
             n.size() == 1 && n[0] >= '1' && n[0] <= '3') {
        r.kind = route_kind::cancel;
        r.port = n[0] - '0';
    } else if (std::string_view id = middle(path, "/api/jobs/", "/reprint"); all_digits(id, 18)) {
        r.kind = route_kind::reprint;
        r.job_id = number(id);
    } else {
        return r;
    }
    // Taken from the matched kind before wrong_method can overwrite it; allow keeps the right
    // methods for the answer. An unknown path has already returned as not_found.
    bool post = route_changes(r.kind);
    r.allow = post ? "POST" : "GET, HEAD";
    bool ok = post ? method == "POST" : method == "GET" || method == "HEAD";
    if (!ok) r.kind = route_kind::wrong_method;
    return r;
}

bool bearer_ok(std::string_view authorization, std::string_view secret) {
    constexpr std::string_view scheme = "Bearer ";
    if (secret.empty() || authorization.size() < scheme.size()) return false;
    if (!same_nocase(authorization.substr(0, scheme.size()), scheme)) return false;
    std::string_view given = authorization.substr(scheme.size());
    // Every byte of the secret is looked at, whatever was given; only its length shows.
    unsigned diff = given.size() != secret.size();
    // A short token is padded with zeros. A longer one with the right start, "abcd" for "abc",
    // still fails because diff began as 1.
    for (std::size_t i = 0; i < secret.size(); ++i) {
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= g ^ static_cast<unsigned char>(secret[i]);
    }
    return diff == 0;
}

uint64_t last_event_id(std::string_view header) {
    return all_digits(header, 18) ? number(header) : 0;
}

bool host_allowed(std::string_view host, bool loopback_only) {
    if (!loopback_only) return true;
    std::string_view name = host;
    // The brackets stay in the name for the last comparison, so "[::1]:8080" leaves "[::1]". After
    // them only a colon with one to five digits may follow; the port's value is not compared.
    if (!name.empty() && name[0] == '[') {
        std::size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || !all_digits(rest.substr(1), 5))) return false;
        name = name.substr(0, close + 1);
    } else if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
        // An unbracketed "::1" fails here, since ":1" after its first colon is not a number, and
        // so does "localhost:" with an empty port.
        if (!all_digits(name.substr(colon + 1), 5)) return false;
        name = name.substr(0, colon);
    }
    // inet_pton needs a terminated string, hence the copy. It takes just a full dotted address, so
    // a name like "127.0.0.1.example" is refused.
    in_addr a{};
    bool v4_loopback = inet_pton(AF_INET, std::string(name).c_str(), &a) == 1 &&
                       (ntohl(a.s_addr) >> 24) == 127;
    return same_nocase(name, "localhost") || v4_loopback || name == "[::1]";
}
