// libmicrohttpd in external mode: one epoll set per listening socket, gathered in one
// descriptor of ours; /events streams are suspended while they have nothing to send.
//
// The caller's loop has frames to answer, so no call of web_run does much: a push
// renders only the documents whose records changed, and resumes a few of the streams
// it concerns per call; web_wait_ms says 0 while any is left, so the loop comes back
// for them after looking at what else came.
#include "web/http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>

#include "web/documents.h"
#include "web/events.h"
#include "web/json.h"
#include "web/metrics.h"
#include "web/page.h"
#include "web/request.h"

namespace {

// One open /events connection. `out` from `off` on is what remains to be sent, and `seen` is the
// newest event id already copied into `out`. libmicrohttpd gets the pointer as callback data, and
// stream_free deletes it.
struct stream {
    MHD_Connection* connection = nullptr;
    uint64_t seen = 0;
    std::string out;
    std::size_t off = 0;
    // Set just before the connection is suspended and cleared just before it is resumed, so that a
    // connection is resumed only when it is really suspended.
    bool suspended = false;
    bool heartbeat = false;
};

// A document rendered at most once in `fresh_ms`, however many ask for it.
struct fresh_text {
    std::string text;
    int64_t at = 0;
    bool valid = false;
};

// Streams resumed in one call of web_run: each one's send costs about as much as the
// loopback's whole round.
constexpr std::size_t RESUME_PER_RUN = 4;

// Everything that lives from web_start to web_stop. The token and source are fixed at the start;
// the streams, events and cached documents change as requests and pushes come in.
struct server {
    std::vector<MHD_Daemon*> daemons;
    std::vector<std::string> addresses;
    int epfd = -1;
    std::string token;
    web_source source;
    web_limits limits;
    bool loopback_only = false;
    // The order is the order of service: resume_owed takes from the front and moves what it served
    // to the back.
    std::list<stream*> streams;
    std::unique_ptr<event_log> events;
    fresh_text docs[WEB_TOPICS];
    // Outlives the time limit of `docs`: when a cached document expires, the records are fetched
    // again, but unchanged ones keep their texts.
    web_documents rendered;
    int64_t next_push_ms = 0;
    int64_t next_beat_ms = 0;
    bool changed = false;  // since the last push
};

// Null while the server is stopped, which the public functions test before they touch it.
server* web = nullptr;

// The steady clock keeps deadlines right when the system time is set; its values mean nothing
// outside this process.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void note(const std::string& line) {
    if (web && web->source.note) web->source.note(line);
}

void on_mhd_log(void*, const char* format, va_list ap) {
    char b[512];
    // Bounded by the buffer: a longer message is cut at 511 characters.
    std::vsnprintf(b, sizeof b, format, ap);
    std::string line = b;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    note("web: " + line);
}

// The reference points into the cache and holds the text only until the topic is next rendered, so
// a caller must use or copy it at once.
const std::string& document(web_topic t) {
    fresh_text& d = web->docs[static_cast<int>(t)];
    int64_t now = now_ms();
    // With fresh_ms at 200, a text made at 1000 still serves at 1199 and is made anew at 1200.
    if (d.valid && now - d.at < web->limits.fresh_ms) return d.text;
    const web_source& s = web->source;
    if (t == web_topic::status) {
        d.text = web->rendered.status(s.status());
    } else if (t == web_topic::jobs) {
        d.text = web->rendered.jobs(s.jobs(WEB_EVENT_JOBS));
    } else {
        d.text = web->rendered.stations(s.stations());
    }
    d.at = now;
    d.valid = true;
    return d.text;
}

// Rendered anew at the next look: a document cached before a change would hide it.
void drop_documents() {
    for (fresh_text& d : web->docs) d.valid = false;
}

// Offers each topic's document to the event log, which gives a new id only to a text that differs.
// It resumes no stream: a stream behind the newest id becomes owed, and web_run picks it up.
void publish() {
    for (web_topic t : {web_topic::status, web_topic::jobs, web_topic::stations})
        web->events->publish(t, document(t));
}

// Resumes every suspended stream, owed or not. web_stop needs this, because libmicrohttpd must not
// be stopped with connections still suspended.
void resume_streams() {
    for (stream* s : web->streams) {
        if (!s->suspended) continue;
        s->suspended = false;
        MHD_resume_connection(s->connection);
    }
}

// A suspended stream with an event or a heartbeat to send.
bool owed(const stream* s) {
    // Compared for inequality, not order, so that an id from another run that lies above the
    // newest one also counts as owed.
    return s->suspended && (s->heartbeat || s->seen != web->events->last_id());
}

// Resumes up to `max` streams that are owed something, those waiting longest first; how
// many it resumed.
std::size_t resume_owed(std::size_t max) {
    // With ten streams owed and a limit of four, successive calls resume four, four and two, if
    // nothing new is published meanwhile.
    std::size_t n = 0;
    for (auto it = web->streams.begin(); it != web->streams.end() && n < max;) {
        stream* s = *it;
        if (!owed(s)) {
            ++it;
            continue;
        }
        // Cleared first, so the stream no longer counts as owed when the loop meets it again at
        // the back of the list.
        s->suspended = false;
        MHD_resume_connection(s->connection);
        ++n;
        // To the back: the next call begins with the ones not served yet.
        it = web->streams.erase(it);
        web->streams.push_back(s);
    }
    return n;
}

bool any_owed() {
    for (const stream* s : web->streams) {
        if (owed(s)) return true;
    }
    return false;
}

MHD_Result respond(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                const char* allow = nullptr, const std::string& policy = {}) {
    // The body is copied because the callers pass temporaries and cached texts that may be gone or
    // changed before the last byte is sent.
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    if (allow) MHD_add_response_header(r, "Allow", allow);
    if (status == MHD_HTTP_UNAUTHORIZED)
        MHD_add_response_header(r, "WWW-Authenticate", "Bearer realm=\"tarvelin\"");
    // Only the HTML page passes a policy; the other answers go without these two headers.
    if (!policy.empty()) {
        MHD_add_response_header(r, "Content-Security-Policy", policy.c_str());
        MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    }
    MHD_Result ok = MHD_queue_response(c, status, r);
    // Gives up only our reference; a queued response is kept by the connection until it has been
    // sent.
    MHD_destroy_response(r);
    return ok;
}

MHD_Result send_text(MHD_Connection* c, unsigned status, const std::string& line) {
    return respond(c, status, line + "\n", "text/plain; charset=utf-8");
}

const char* JSON_TYPE = "application/json";

// libmicrohttpd calls this whenever the connection can take more bytes. It refills `out` once the
// previous text is fully sent, hands over at most `max` bytes, and suspends the connection when
// there is nothing to send.
ssize_t stream_read(void* cls, uint64_t, char* buf, size_t max) {
    auto* s = static_cast<stream*>(cls);
    // Refilling only at the end keeps an event whole even when a newer one is published halfway
    // through sending it.
    if (s->off == s->out.size()) {
        s->out.clear();
        s->off = 0;
        std::string owed = web->events->since(s->seen);
        if (!owed.empty()) {
            s->out = std::move(owed);
            // since() has returned every topic newer than the old `seen`, so the newest id now
            // covers them all.
            s->seen = web->events->last_id();
        } else if (s->heartbeat) {
            s->out = SSE_HEARTBEAT;
        }
        // Cleared even when an event went out instead, since that keeps the connection alive just
        // as well.
        s->heartbeat = false;
    }
    if (s->out.empty()) {
        // Returning 0 without suspending would make libmicrohttpd ask again at once, over and
        // over. The flag lets resume_owed find the stream later.
        s->suspended = true;
        MHD_suspend_connection(s->connection);
        return 0;
    }
    // With 40000 bytes waiting and `max` at 16384, three calls send 16384, 16384 and 7232.
    std::size_t n = std::min(max, s->out.size() - s->off);
    std::memcpy(buf, s->out.data() + s->off, n);
    s->off += n;
    return static_cast<ssize_t>(n);
}

// Runs when the last reference to the response goes, whether the client left, the daemon stopped
// or the response could not be queued. It must take the stream off the list before deleting it, or
// the next push would follow a dangling pointer.
void stream_free(void* cls) {
    auto* s = static_cast<stream*>(cls);
    if (web) web->streams.remove(s);
    delete s;
}

MHD_Result open_stream(MHD_Connection* c) {
    // Checked before anything is allocated: with a limit of 64, the 65th stream gets a 503.
    if (web->streams.size() >= web->limits.streams)
        return send_text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "too many event streams open");
    // Pushes look at documents only while streams are open, so the log may be empty or old; this
    // brings it up to date before the new stream reads from it.
    publish();
    auto* s = new stream;
    s->connection = c;
    const char* last = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Last-Event-ID");
    // Without the header the stream starts from 0 and gets the newest document of every topic.
    s->seen = last ? last_event_id(last) : 0;
    // Sent ahead of any event, as stream_read empties `out` first; it asks the browser to wait
    // 2000 ms before reconnecting.
    s->out = "retry: 2000\n\n";
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, stream_read,
                                                        s, stream_free);
    if (!r) {
        // Without a response stream_free never runs, so the stream is deleted here.
        delete s;
        return MHD_NO;
    }
    web->streams.push_back(s);
    // web_run leaves both deadlines alone while no stream is open, so the first stream has to set
    // them afresh; old ones would be due at once.
    if (web->streams.size() == 1) {
        web->next_push_ms = now_ms() + web->limits.push_ms;
        web->next_beat_ms = now_ms() + web->limits.heartbeat_ms;
    }
    MHD_add_response_header(r, "Content-Type", "text/event-stream; charset=utf-8");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Accel-Buffering", "no");
    MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
    // If queueing failed, this drops the last reference, and stream_free takes the stream off the
    // list again.
    MHD_destroy_response(r);
    return ok;
}

// Carries out a cancel or a reprint, the two routes answer() sends here. An empty token refuses
// both before the client's header is looked at, and the status and message of the result become
// the answer.
MHD_Result change(MHD_Connection* c, const route& r) {
    if (web->token.empty())
        return send_text(c, MHD_HTTP_FORBIDDEN,
                         "read-only: the server was started without --http-token");
    const char* auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
    if (!auth || !bearer_ok(auth, web->token))
        return send_text(c, MHD_HTTP_UNAUTHORIZED, "a change needs Authorization: Bearer TOKEN");
    web_result res = r.kind == route_kind::cancel ? web->source.cancel(r.port)
                                                  : web->source.reprint(r.job_id);
    // The page sees the change at once, not at the next look: web_run resumes the streams.
    drop_documents();
    publish();
    return respond(c, static_cast<unsigned>(res.status), message_json(res.message), JSON_TYPE);
}

// Chooses the answer by route. The Host check comes before routing, so a refused host learns
// nothing about which paths exist.
MHD_Result answer(MHD_Connection* c, const char* url, const char* method) {
    const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host");
    if (!host_allowed(host ? host : "", web->loopback_only))
        return send_text(c, MHD_HTTP_FORBIDDEN, "this server answers to localhost only");
    route r = route_request(method, url);
    const web_source& s = web->source;
    switch (r.kind) {
        case route_kind::bad_path: return send_text(c, MHD_HTTP_BAD_REQUEST, "bad path");
        case route_kind::not_found: return send_text(c, MHD_HTTP_NOT_FOUND, "not found");
        case route_kind::wrong_method:
            return respond(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n",
                        "text/plain; charset=utf-8", r.allow);
        case route_kind::page: {
            // The same nonce goes into the page and into its policy header; the two must match for
            // the browser to accept what the page marks with it.
            std::string nonce = page_nonce();
            return respond(c, MHD_HTTP_OK,
                        page_html(s.status(), s.jobs(WEB_EVENT_JOBS), s.stations(),
                                  !web->token.empty(), nonce),
                        "text/html; charset=utf-8", nullptr, page_policy(nonce));
        }
        case route_kind::events: return open_stream(c);
        case route_kind::status:
            return respond(c, MHD_HTTP_OK, document(web_topic::status), JSON_TYPE);
        case route_kind::jobs:
            // Fetched on each request, outside the fresh_ms cache, which holds the shorter event
            // list. Both share the pieces in `rendered`, so a job found in both is rendered once
            // while its record stays the same.
            return respond(c, MHD_HTTP_OK, web->rendered.jobs(s.jobs(WEB_JOBS_MAX)), JSON_TYPE);
        case route_kind::stations:
            return respond(c, MHD_HTTP_OK, web->rendered.stations(s.stations()), JSON_TYPE);
        case route_kind::metrics:
            return respond(c, MHD_HTTP_OK, metrics_text(s.metrics(), s.status()), METRICS_TYPE);
        case route_kind::cancel:
        case route_kind::reprint: return change(c, r);
    }
    return MHD_NO;
}

// libmicrohttpd calls this several times for one request, with `con_cls` null the first time. Any
// non-null value marks the request as seen; the connection pointer is merely at hand and is never
// read back.
MHD_Result on_request(void*, MHD_Connection* c, const char* url, const char* method, const char*,
                      const char*, size_t* upload_size, void** con_cls) {
    // No route reads a body: each request is answered as soon as its headers are in, and
    // what a client still sends is dropped with the connection.
    if (*con_cls == nullptr) {
        *con_cls = c;
        const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
        // With body_max at 1024, a declared length of 1024 passes and 1025 gets a 413.
        if (length && std::strtoull(length, nullptr, 10) > web->limits.body_max)
            return send_text(c, 413, "request body too large");
        return answer(c, url, method);
    }
    *upload_size = 0;
    // A size of zero reports the bytes as consumed, so libmicrohttpd moves on.
    return MHD_YES;
}

// Any family but AF_INET is read as IPv6, so the caller must pass one of these two. The brackets
// keep the address's own colons apart from the port's.
std::string address_text(const sockaddr_storage& ss) {
    char b[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &s->sin_addr, b, sizeof b);
        return std::string(b) + ":" + std::to_string(ntohs(s->sin_port));
    }
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s->sin6_addr, b, sizeof b);
    return "[" + std::string(b) + "]:" + std::to_string(ntohs(s->sin6_port));
}

// A listening socket of ours, so that a failure names the call and the errno.
int listen_on(const sockaddr_storage& ss, std::string& err) {
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = "socket: " + std::string(std::strerror(errno));
        return -1;
    }
    int one = 1;
    // Allows a restart to bind the port while connections of the previous run still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps the IPv6 socket off IPv4, so that both families can listen on the same port number
    // through sockets of their own.
    if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || listen(fd, 128) != 0) {
        err = "bind " + address_text(ss) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// No threading flag is given, so the daemon works only inside MHD_run. Suspending must be allowed
// here for the event streams. The port is 0 because the socket is already bound and listening.
MHD_Daemon* start_daemon(int fd, bool v6) {
    const web_limits& l = web->limits;
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG |
                     (v6 ? MHD_USE_IPv6 : 0);
    return MHD_start_daemon(
        flags, 0, nullptr, nullptr, on_request, nullptr, MHD_OPTION_EXTERNAL_LOGGER, on_mhd_log,
        nullptr, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, l.connections,
        MHD_OPTION_CONNECTION_TIMEOUT, l.timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT, l.memory,
        MHD_OPTION_END);
}

}  // namespace

// Replaces a running server, if any. Each failure after that fills `err` and goes through
// web_stop, which also undoes the daemons started for earlier addresses, so a false return leaves
// nothing running.
bool web_start(const web_listen& where, const std::string& token, const web_source& source,
               const web_limits& limits, std::string& err) {
    web_stop();
    web = new server;
    web->token = token;
    web->source = source;
    web->limits = limits;
    web->loopback_only = where.loopback_only;
    using namespace std::chrono;
    web->events = std::make_unique<event_log>(static_cast<uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()));
    web->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (web->epfd < 0) {
        err = "epoll_create1: " + std::string(std::strerror(errno));
        web_stop();
        return false;
    }
    for (const sockaddr_storage& ss : where.addresses) {
        std::string why;
        int fd = listen_on(ss, why);
        // Loopback's IPv6 half may be missing (IPv6 off); the IPv4 half is enough then.
        bool optional = where.loopback_only && ss.ss_family == AF_INET6;
        // Only a missing address or family is forgiven; a port already in use on ::1 still fails
        // the start.
        if (fd < 0 && optional && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) continue;
        if (fd < 0) {
            err = "--http: " + why;
            web_stop();
            return false;
        }
        MHD_Daemon* d = start_daemon(fd, ss.ss_family == AF_INET6);
        const MHD_DaemonInfo* info =
            d ? MHD_get_daemon_info(d, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
        // The event carries no data to tell the daemons apart, since web_run runs all of them
        // whichever became ready.
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Each daemon has an epoll descriptor of its own; nesting them in ours gives the caller a
        // single one to poll.
        if (!d || !info || epoll_ctl(web->epfd, EPOLL_CTL_ADD, info->epoll_fd, &ev) != 0) {
            if (d) MHD_stop_daemon(d);
            else close(fd);
            err = "--http: libmicrohttpd could not start on " + address_text(ss);
            web_stop();
            return false;
        }
        web->daemons.push_back(d);
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        // Asks the socket itself, so that a requested port of 0 is listed as the port the system
        // chose.
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        web->addresses.push_back(address_text(bound));
    }
    return true;
}

void web_stop() {
    if (!web) return;
    // The order matters: streams are resumed, then the daemons stopped, which frees the streams
    // through stream_free. That still uses `web`, so it is deleted last.
    resume_streams();
    for (MHD_Daemon* d : web->daemons) MHD_stop_daemon(d);
    if (web->epfd >= 0) close(web->epfd);
    delete web;
    web = nullptr;
}

bool web_running() {
    return web != nullptr;
}

int web_fd() {
    return web ? web->epfd : -1;
}

// Only sets a flag, so it is cheap to call often; several calls before a push lead to one look at
// the documents.
void web_changed() {
    if (web) web->changed = true;
}

std::vector<std::string> web_addresses() {
    return web ? web->addresses : std::vector<std::string>{};
}

void web_run() {
    if (!web) return;
    for (MHD_Daemon* d : web->daemons) MHD_run(d);
    // Leaves `changed` set, so a change made while nobody listens is still looked at once a stream
    // is open.
    if (web->streams.empty()) return;
    int64_t now = now_ms();
    // What a push owes the streams goes out before the next push looks for changes.
    if (web->changed && !any_owed() && now >= web->next_push_ms) {
        // Without this the push could read a text cached just before the change, then clear
        // `changed` and miss it.
        drop_documents();
        publish();
        web->changed = false;
        web->next_push_ms = now + web->limits.push_ms;
    }
    if (now >= web->next_beat_ms) {
        // Marks busy streams too; their next refill clears the mark.
        for (stream* s : web->streams) s->heartbeat = true;
        web->next_beat_ms = now + web->limits.heartbeat_ms;
    }
    if (resume_owed(RESUME_PER_RUN) > 0) {
        // Lets the resumed connections send within this call instead of waiting for the caller's
        // next round.
        for (MHD_Daemon* d : web->daemons) MHD_run(d);
    }
}

// Takes the earliest of the daemons' own timeouts and the streams' deadlines, with -1 standing for
// none until one is found.
int web_wait_ms() {
    if (!web) return -1;
    int64_t wait = -1;
    for (MHD_Daemon* d : web->daemons) {
        MHD_UNSIGNED_LONG_LONG t = 0;
        if (MHD_get_timeout(d, &t) == MHD_YES && (wait < 0 || static_cast<int64_t>(t) < wait))
            wait = static_cast<int64_t>(t);
    }
    if (!web->streams.empty()) {
        if (any_owed()) return 0;
        int64_t now = now_ms();
        // Without a change only the heartbeat is due.
        int64_t due = web->changed ? std::min(web->next_push_ms, web->next_beat_ms)
                                   : web->next_beat_ms;
        // A deadline at 5250 seen at 5100 gives 150; one already past gives 0, never a negative
        // number that would read as no deadline.
        int64_t left = due > now ? due - now : 0;
        if (wait < 0 || left < wait) wait = left;
    }
    return wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
}
