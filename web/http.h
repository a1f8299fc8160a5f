// The web interface's HTTP side: libmicrohttpd in the caller's own loop, with no thread
// of its own, so the handlers run in the caller's thread and read its state directly.
//
// web_start opens the listening sockets and hands the caller one descriptor, web_fd, to
// wait on in its poll; web_run does what is due (requests, the streams of /events, their
// pushes and heartbeats) and never blocks; web_wait_ms says when it is next due without
// the descriptor. The pages read the caller's state only through `web_source`, at the
// moment a request or a push needs it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "web/listen.h"
#include "web/view.h"

inline constexpr std::size_t WEB_JOBS_MAX = 1000;  // finished jobs /api/jobs lists
inline constexpr std::size_t WEB_EVENT_JOBS = 20;  // jobs in an event and on the page

// What a change asked by the web came to: an HTTP status (200, 404, 409) and one line.
struct web_result {
    int status = 200;
    std::string message;
};

struct web_source {
    std::function<web_status()> status;
    std::function<std::vector<web_job>(std::size_t max)> jobs;  // newest first
    std::function<std::vector<web_station>()> stations;
    std::function<web_metrics()> metrics;
    std::function<web_result(int port)> cancel;        // port 1..3
    std::function<web_result(uint64_t job)> reprint;
    std::function<void(const std::string&)> note;  // a line for the log
};

struct web_limits {
    unsigned connections = 256;       // at once; more are closed as they come
    unsigned timeout_s = 10;          // a connection silent this long is dropped
    std::size_t memory = 16 * 1024;   // a connection's request line and headers
    std::size_t body_max = 1024;      // bytes a request may declare; no route reads any
    unsigned streams = 64;            // open /events streams
    int push_ms = 250;                // the pushes' least spacing while changes come
    int fresh_ms = 200;               // /api/status and the events' documents at most this old
    int heartbeat_ms = 15000;
};

bool web_start(const web_listen& where, const std::string& token, const web_source& source,
               const web_limits& limits, std::string& err);
void web_stop();
bool web_running();
int web_fd();  // -1 when not running
void web_run();
// Milliseconds until web_run is due with no descriptor ready; -1: not before one is.
int web_wait_ms();
// The caller's state may have changed: the streams' next push (at most one every
// push_ms) looks at the documents again. Without it no push looks, so that a page left
// open on an idle server wakes it only for the heartbeat.
void web_changed();
// Where it listens, as "127.0.0.1:8631" and "[::1]:8631", for the log.
std::vector<std::string> web_addresses();
