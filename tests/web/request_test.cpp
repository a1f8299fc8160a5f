/*
 * Checks the decisions on a request that need no socket: which route a method and path select,
 * whether an authorization header carries the secret, which event id a client gives, and whether a
 * host name is answered. The functions are called directly with plain values, mostly from tables,
 * where SCOPED_TRACE names the failing row. Many rows are near misses of an accepted form, so a
 * looser match shows up as a failure.
 */
#include "web/request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Route, ReadsTheRoutesAndTheirMethods) {
    struct row {
        const char* method;
        const char* path;
        route_kind kind;
        int port;
        uint64_t id;
    };
    // Ports run from 1 to 3, and 12 must not be read as 1 with a rest. The 19-digit job id would
    // fit in uint64_t but is still not found, so the limit is tighter than the type. Dot segments
    // are refused, not resolved: /api/../metrics does not become /metrics.
    const row rows[] = {
        {"GET", "/", route_kind::page, 0, 0},
        {"HEAD", "/", route_kind::page, 0, 0},
        {"GET", "/events", route_kind::events, 0, 0},
        {"GET", "/api/status", route_kind::status, 0, 0},
        {"GET", "/api/jobs", route_kind::jobs, 0, 0},
        {"GET", "/api/stations", route_kind::stations, 0, 0},
        {"GET", "/metrics", route_kind::metrics, 0, 0},
        {"POST", "/api/ports/2/cancel", route_kind::cancel, 2, 0},
        {"POST", "/api/ports/3/cancel", route_kind::cancel, 3, 0},
        {"POST", "/api/jobs/4711/reprint", route_kind::reprint, 0, 4711},
        {"POST", "/api/status", route_kind::wrong_method, 0, 0},
        {"GET", "/api/ports/1/cancel", route_kind::wrong_method, 0, 0},
        {"DELETE", "/api/jobs", route_kind::wrong_method, 0, 0},
        {"POST", "/api/ports/0/cancel", route_kind::not_found, 0, 0},
        {"POST", "/api/ports/4/cancel", route_kind::not_found, 0, 0},
        {"POST", "/api/ports/12/cancel", route_kind::not_found, 0, 0},
        {"POST", "/api/jobs/-1/reprint", route_kind::not_found, 0, 0},
        {"POST", "/api/jobs//reprint", route_kind::not_found, 0, 0},
        {"POST", "/api/jobs/1234567890123456789/reprint", route_kind::not_found, 0, 0},
        {"GET", "/api/status/", route_kind::not_found, 0, 0},
        {"GET", "/index.html", route_kind::not_found, 0, 0},
        {"GET", "/../etc/passwd", route_kind::bad_path, 0, 0},
        {"GET", "/api/../metrics", route_kind::bad_path, 0, 0},
        {"GET", "/api/./status", route_kind::bad_path, 0, 0},
        {"GET", "/..", route_kind::bad_path, 0, 0},
        {"GET", "api/status", route_kind::bad_path, 0, 0},
        {"GET", "", route_kind::bad_path, 0, 0},
        {"GET", "/a\\..\\b", route_kind::bad_path, 0, 0},
        {"GET", "/api/status\r\nX: y", route_kind::bad_path, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.path);
        route got = route_request(r.method, r.path);
        EXPECT_EQ(got.kind, r.kind);
        // The port is compared only for cancel and the id only for reprint; the zeros in other
        // rows are fillers.
        if (r.kind == route_kind::cancel) {
            EXPECT_EQ(got.port, r.port);
        }
        if (r.kind == route_kind::reprint) {
            EXPECT_EQ(got.job_id, r.id);
        }
    }
    // With its slash this path is one character longer than WEB_PATH_MAX.
    EXPECT_EQ(route_request("GET", "/" + std::string(WEB_PATH_MAX, 'a')).kind, route_kind::bad_path);
    EXPECT_STREQ(route_request("GET", "/api/ports/1/cancel").allow, "POST");
    EXPECT_STREQ(route_request("PUT", "/metrics").allow, "GET, HEAD");
}

TEST(Bearer, AcceptsOnlyTheWholeSecretUnderItsScheme) {
    const std::string secret = "s3cr3t-Tok_en";
    struct row {
        std::string header;
        bool ok;
    };
    // The scheme matches in either case, but the secret must match exactly, after a single space.
    // One character less or more is refused, so neither a prefix nor an extension passes.
    const row rows[] = {
        {"Bearer s3cr3t-Tok_en", true},
        {"bearer s3cr3t-Tok_en", true},
        {"Bearer s3cr3t-Tok_e", false},
        {"Bearer s3cr3t-Tok_enX", false},
        {"Bearer S3cr3t-Tok_en", false},
        {"Bearer  s3cr3t-Tok_en", false},
        {"Basic s3cr3t-Tok_en", false},
        {"s3cr3t-Tok_en", false},
        {"Bearer ", false},
        {"", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.header);
        EXPECT_EQ(bearer_ok(r.header, secret), r.ok);
    }
    // An empty secret accepts nothing; otherwise a header without a token would match it.
    EXPECT_FALSE(bearer_ok("Bearer ", ""));
}

TEST(LastEventId, IsADecimalNumberOrNothing) {
    // This id does not fit in 32 bits, so it also checks the width of the result.
    EXPECT_EQ(last_event_id("1766685600123"), 1766685600123u);
    EXPECT_EQ(last_event_id(""), 0u);
    EXPECT_EQ(last_event_id("12a"), 0u);
    EXPECT_EQ(last_event_id("-5"), 0u);
    // Larger than a 64-bit number can hold: the result is 0, not a wrapped or clamped value.
    EXPECT_EQ(last_event_id("99999999999999999999999"), 0u);
}

TEST(Host, OnLoopbackOnlyLoopbackNamesAreAnswered) {
    struct row {
        const char* host;
        bool ok;
    };
    const row rows[] = {
        {"localhost:8631", true}, {"LOCALHOST", true},       {"127.0.0.1:8631", true},
        {"[::1]:8631", true},     {"[::1]", true},           {"evil.example:8631", false},
        {"127.0.0.2:8631", true}, {"127.1:8631", false},     {"128.0.0.1", false},
        {"127.0.0.1.evil.example", false}, {"localhost:86x", false}, {"[::1]x", false},
        {"", false},              {"[::1", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.host);
        EXPECT_EQ(host_allowed(r.host, true), r.ok);
    }
    // When not limited to loopback, a name that would be refused above is accepted.
    EXPECT_TRUE(host_allowed("printserver.example:8631", false));
}

}  // namespace
