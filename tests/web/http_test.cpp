// The HTTP side on loopback: a server thread of the test's own runs web_run in its poll,
// as the server's main loop does; the test is the client, with plain sockets so that it
// can send what no browser would.
#include "web/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tests/web/sample_view.h"
#include "web/events.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string TOKEN = "t0k-Wv9q";

// A test sets `limits` and `token` first and then calls start(), because the server thread reads
// them without the lock. From then on the thread makes all the web_ calls, and the test reaches it
// only through sockets, the atomics and the two fields under `lock`.
class Http : public ::testing::Test {
  protected:
    std::mutex lock;
    web_status status = sample_status();  // under `lock`
    std::vector<int> cancels;             // under `lock`
    std::atomic<bool> stop{false};
    std::atomic<bool> changed{false};  // told to the web by its loop, as the server does
    // Stays 0 until web_start has succeeded, which is how start() tells a failure from a server
    // that is listening.
    std::atomic<int> port{0};
    std::thread server;
    web_limits limits;
    std::string token = TOKEN;
    bool loopback_only = true;

    void start() {
        // A local captured by reference: start() may not return before the thread has set it, and
        // the thread does not touch it afterwards.
        std::atomic<bool> ready{false};
        server = std::thread([this, &ready] {
            web_source src;
            // Returns a copy made under the lock, so a test can change `status` while the server
            // runs. Jobs and stations below are constant, so in these tests only the status
            // document changes and takes new ids after the first round.
            src.status = [this] {
                std::lock_guard<std::mutex> g(lock);
                return status;
            };
            src.jobs = [](std::size_t) { return std::vector<web_job>{sample_job()}; };
            src.stations = [] { return std::vector<web_station>{}; };
            src.metrics = [] { return web_metrics{}; };
            // Runs on the server thread and takes `lock`, so a test must not hold the lock while
            // it waits for the answer to a cancel.
            src.cancel = [this](int p) {
                std::lock_guard<std::mutex> g(lock);
                cancels.push_back(p);
                return web_result{200, "cancelled"};
            };
            src.reprint = [](uint64_t) { return web_result{404, "no such job"}; };
            web_listen where;
            // Zeroed, so the port is 0 and the kernel picks a free one; the real number is read
            // back from web_addresses() below.
            sockaddr_storage ss{};
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            where.addresses = {ss};
            where.loopback_only = loopback_only;
            std::string err;
            if (web_start(where, token, src, limits, err)) {
                std::string at = web_addresses().at(0);
                port = std::stoi(at.substr(at.rfind(':') + 1));
            } else {
                ADD_FAILURE() << err;
            }
            // Set after a failed start too, otherwise start() would wait for ever.
            ready = true;
            while (!stop && web_running()) {
                pollfd p{web_fd(), POLLIN, 0};
                int wait = web_wait_ms();
                // The wait is capped at 20 ms, and a negative one, which poll would take as
                // endless, becomes 20 as well: -1 and 500 give 20, 5 stays 5. `stop` and `changed`
                // do not wake poll, so this cap bounds how late the loop sees them.
                poll(&p, 1, wait < 0 || wait > 20 ? 20 : wait);
                // exchange clears the flag as it reads it, so a change is told once, and one set
                // during web_changed() is kept for the next round. It comes before web_run() so
                // that the same round can act on it.
                if (changed.exchange(false)) web_changed();
                web_run();
            }
            web_stop();
        });
        while (!ready) std::this_thread::sleep_for(1ms);
        ASSERT_NE(port.load(), 0);
    }
    // `stop` must be set before the join, or the loop would go on. A test that never called
    // start() has no thread to join.
    void TearDown() override {
        stop = true;
        if (server.joinable()) server.join();
    }

    int connect_client() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port.load()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // A client of /events, its request sent with `headers` (lines ending in "\r\n");
    // -1 when it cannot connect.
    int open_events(const std::string& headers = "") {
        int fd = connect_client();
        if (fd < 0) return -1;
        std::string req = "GET /events HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
        // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error;
        // without it SIGPIPE would end the whole test program.
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        return fd;
    }
    // What came before `patience` ran out or the server closed; `closed` says which.
    static std::string read_some(int fd, std::chrono::milliseconds patience, bool* closed = nullptr,
                                 const std::string& enough = {}) {
        std::string got;
        auto until = std::chrono::steady_clock::now() + patience;
        if (closed) *closed = false;
        while (std::chrono::steady_clock::now() < until) {
            // Searches all that has come so far, so a text split over two reads is still found.
            // The result may run on past `enough`; with `enough` empty, only the close or the
            // deadline ends the loop.
            if (!enough.empty() && got.find(enough) != std::string::npos) break;
            pollfd p{fd, POLLIN, 0};
            // Short waits keep the deadline check running when nothing arrives, and an interrupted
            // poll is simply tried again.
            if (poll(&p, 1, 10) <= 0) continue;
            char b[4096];
            ssize_t n = recv(fd, b, sizeof b, 0);
            // A reset counts as closed just like an orderly end; either way the bytes already
            // received are returned.
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            got.append(b, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Reads until the server closes or `patience` runs out, so a connection kept open costs the
    // full time. The text for a failed connect is no HTTP status line, so a comparison with one
    // fails and shows the cause.
    std::string exchange(const std::string& request, std::chrono::milliseconds patience = 3s) {
        int fd = connect_client();
        if (fd < 0) return "connect failed";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string got = read_some(fd, patience);
        close(fd);
        return got;
    }
    // Each line in `headers` must end in "\r\n". Connection: close asks the server to hang up
    // after the answer, which lets exchange() return at once instead of after its 3 s.
    std::string get(const std::string& path, const std::string& headers = {}) {
        return exchange("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
                        "Connection: close\r\n\r\n");
    }
    // Without a line end the whole text comes back, so an empty answer gives an empty status line.
    static std::string status_line(const std::string& response) {
        return response.substr(0, response.find("\r\n"));
    }
    // The 4 skips the blank line's "\r\n\r\n". Nothing is decoded, so the JSON checks need a body
    // sent as it is, not in chunks.
    static std::string body(const std::string& response) {
        std::size_t at = response.find("\r\n\r\n");
        return at == std::string::npos ? "" : response.substr(at + 4);
    }
};

TEST_F(Http, AnswersEachRouteWithItsStatusAndType) {
    start();
    std::string r = get("/api/status");
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
    EXPECT_NE(r.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(json::parse(body(r))["ports"][1]["owner"]["name"], "beta");
    r = get("/metrics");
    EXPECT_NE(r.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    r = get("/");
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
    EXPECT_NE(r.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
    EXPECT_NE(r.find("<title>TARVELIN print server</title>"), std::string::npos);
    struct row {
        std::string request;
        std::string status;
    };
    // The dot segments are refused both plain and percent-encoded, with 400 and not 404. The last
    // row carries the right token and sends no body, so its 413 has to come from the announced
    // length alone.
    const row rows[] = {
        {"GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /api/../../etc/passwd HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"GET /api/%2e%2e/metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"DELETE /api/jobs HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"GET /api/status HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"POST /api/ports/1/cancel HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + TOKEN +
             "\r\nContent-Length: 99999999\r\n\r\n",
         "HTTP/1.1 413 Content Too Large"},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(x.request);
        EXPECT_EQ(status_line(exchange(x.request)), x.status);
    }
    // None of the refused requests may have reached the cancel callback. The guard ends with the
    // test body, before TearDown joins the server thread.
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(cancels.empty());
}

TEST_F(Http, ACancelNeedsTheToken) {
    start();
    auto cancel = [&](const std::string& auth) {
        return exchange("POST /api/ports/2/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
    };
    std::string r = cancel("");
    EXPECT_EQ(status_line(r), "HTTP/1.1 401 Unauthorized");
    EXPECT_NE(r.find("WWW-Authenticate: Bearer"), std::string::npos);
    // Differs from the token only in the case of its last letter, so neither a prefix match nor a
    // comparison that ignores case would pass here.
    EXPECT_EQ(status_line(cancel("Authorization: Bearer t0k-Wv9Q\r\n")), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(status_line(cancel("Authorization: Basic " + TOKEN + "\r\n")),
              "HTTP/1.1 401 Unauthorized");
    {
        // The inner block frees the lock before the next request; held any longer, it would block
        // the cancel callback on the server thread and no answer would come.
        std::lock_guard<std::mutex> g(lock);
        EXPECT_TRUE(cancels.empty());
    }
    r = cancel("Authorization: Bearer " + TOKEN + "\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
    EXPECT_EQ(json::parse(body(r))["message"], "cancelled");
    std::lock_guard<std::mutex> g(lock);
    // Exactly one entry: the refused attempts left none, and the 2 is the port from the path.
    EXPECT_EQ(cancels, std::vector<int>{2});
}

TEST_F(Http, WithoutATokenFileNothingChanges) {
    // Has to come before start(). The request then sends an empty bearer value, which would equal
    // the empty token in a plain comparison, and it must still be refused.
    token.clear();
    start();
    std::string r = exchange("POST /api/ports/1/cancel HTTP/1.1\r\nHost: localhost\r\n"
                             "Authorization: Bearer \r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.1 403 Forbidden");
    EXPECT_NE(r.find("read-only"), std::string::npos);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(cancels.empty());
}

TEST_F(Http, EventsCarryIdsPushChangesAndResumeAfterTheLastSeen) {
    limits.push_ms = 50;
    limits.heartbeat_ms = 300;
    start();
    int fd = open_events();
    ASSERT_GE(fd, 0);
    // A stream that names no last id starts with the newest document of each topic, so waiting for
    // stations, which comes last, brings in the other two as well.
    std::string first = read_some(fd, 2s, nullptr, "event: stations");
    EXPECT_NE(first.find("Content-Type: text/event-stream"), std::string::npos);
    std::size_t at = first.find("event: status");
    ASSERT_NE(at, std::string::npos) << first;
    ASSERT_NE(first.find("event: jobs"), std::string::npos);
    // Events are sent in id order, so the last "id: " in the text is the highest; stoull stops at
    // the line end after the number.
    std::size_t id_at = first.rfind("id: ");
    uint64_t last = std::stoull(first.substr(id_at + 4));

    {
        std::lock_guard<std::mutex> g(lock);
        status.load = 93;
    }
    // Set only after the new load is stored, so that the look it causes finds the 93.
    changed = true;
    auto t0 = std::chrono::steady_clock::now();
    std::string next = read_some(fd, 2s, nullptr, "\"load\":93");
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_NE(next.find("\"load\":93"), std::string::npos) << next;
    // The read may take 2 s, so a late push fails here on its time and not as a missing text. 500
    // ms leaves ample room over the 50 ms push interval and the loop's 20 ms wait.
    EXPECT_LT(took, 500ms);
    // Jobs and stations are unchanged and use no id, so the status takes the very next one: if the
    // first round ended at n, this is n + 1.
    EXPECT_NE(next.find("id: " + std::to_string(last + 1) + "\nevent: status"), std::string::npos)
        << next;
    EXPECT_NE(read_some(fd, 2s, nullptr, SSE_HEARTBEAT).find(SSE_HEARTBEAT), std::string::npos);
    close(fd);

    // Back with the last id seen: no status again until it changes; from an older id: at once.
    fd = open_events("Last-Event-ID: " + std::to_string(last + 1) + "\r\n");
    // This id is the newest there is, so 200 ms must pass without any event.
    EXPECT_EQ(read_some(fd, 200ms).find("event:"), std::string::npos);
    close(fd);
    fd = open_events("Last-Event-ID: " + std::to_string(last) + "\r\n");
    std::string again = read_some(fd, 2s, nullptr, "\"load\":93");
    EXPECT_NE(again.find("event: status"), std::string::npos);
    // Jobs has an id no higher than `last`, so only the status is newer and is sent again.
    EXPECT_EQ(again.find("event: jobs"), std::string::npos);
    close(fd);
}

// A page left open on an idle server: only the heartbeat comes until a change is told,
// then the change at once.
TEST_F(Http, StreamsLookAgainOnlyWhenTold) {
    limits.push_ms = 30;
    limits.heartbeat_ms = 200;
    start();
    int fd = open_events();
    ASSERT_GE(fd, 0);
    ASSERT_NE(read_some(fd, 2s, nullptr, "event: stations").find("event: stations"),
              std::string::npos);
    {
        std::lock_guard<std::mutex> g(lock);
        status.load = 41;
    }
    // With no text to wait for, this listens for the whole 500 ms: many push intervals of 30 ms
    // and more than two heartbeats of 200 ms. The new load is already in the source, so its
    // absence shows that the streams did not look.
    std::string quiet = read_some(fd, 500ms);
    EXPECT_EQ(quiet.find("\"load\":41"), std::string::npos) << quiet;
    EXPECT_NE(quiet.find(SSE_HEARTBEAT), std::string::npos) << quiet;
    changed = true;
    EXPECT_NE(read_some(fd, 2s, nullptr, "\"load\":41").find("\"load\":41"), std::string::npos);
    close(fd);
}

// The streams are resumed a few at a time; every one of them still has the change soon.
TEST_F(Http, EveryOneOfManyStreamsGetsTheChange) {
    limits.push_ms = 50;
    start();
    std::vector<int> fds;
    for (int i = 0; i < 13; ++i) {
        int fd = open_events();
        ASSERT_GE(fd, 0);
        // Each stream must have its first round before the next is opened, so all 13 are up to
        // date when the change comes and can get it only as a push.
        EXPECT_NE(read_some(fd, 2s, nullptr, "event: stations").find("event: stations"),
                  std::string::npos) << "stream " << i;
        fds.push_back(fd);
    }
    {
        std::lock_guard<std::mutex> g(lock);
        status.free_buffers = 7;
    }
    changed = true;
    auto t0 = std::chrono::steady_clock::now();
    for (int fd : fds) {
        EXPECT_NE(read_some(fd, 2s, nullptr, "\"free_buffers\":7").find("\"free_buffers\":7"),
                  std::string::npos);
        close(fd);
    }
    // One bound for all 13 together, not for each. Reading them in turn costs little, since what
    // was pushed meanwhile waits in the socket buffers.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST_F(Http, BadClientsAreDroppedAndOthersStillServed) {
    limits.timeout_s = 1;
    // Far fewer than the 500 clients below, so the server has to work at its limit.
    limits.connections = 64;
    limits.streams = 2;
    start();
    // A client that never finishes its request.
    int slow = connect_client();
    ASSERT_GE(slow, 0);
    send(slow, "GET /api/status HTTP/1.1\r\nHost: local", 38, MSG_NOSIGNAL);
    // Headers over the bound.
    std::string big = "GET /api/status HTTP/1.1\r\nHost: localhost\r\nX-Filler: " +
                      std::string(limits.memory * 2, 'x') + "\r\n\r\n";
    std::string r = exchange(big);
    // An empty answer is allowed, because the server may close before a reply can be read. rfind
    // with position 0 tests only the start of the text, so any 4xx status will do.
    EXPECT_TRUE(r.empty() || r.rfind("HTTP/1.1 4", 0) == 0) << status_line(r);
    // 500 at once, each with a whole request: every one is answered or closed, none hangs.
    std::vector<int> many;
    std::string req_all = "GET /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 500; ++i) {
        // Non-blocking, so connect() returns at once and all 500 attempts are under way together;
        // POLLOUT later shows which can be written to.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port.load()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        many.push_back(fd);
    }
    std::vector<std::string> got(many.size());
    std::vector<bool> over(many.size(), false);
    std::vector<bool> sent(many.size(), false);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limits.timeout_s + 8);
    std::size_t left = many.size();
    while (left > 0 && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> p;
        // Finished sockets stay in the list so that p[i] belongs to many[i]; the loop below skips
        // them by `over`.
        for (int fd : many) p.push_back({fd, POLLIN | POLLOUT, 0});
        poll(p.data(), p.size(), 20);
        for (std::size_t i = 0; i < many.size(); ++i) {
            if (over[i]) continue;
            if (!sent[i] && (p[i].revents & POLLOUT)) {
                // Stays false when send fails, so the request is tried again in a later round
                // until the connection counts as over.
                sent[i] = send(many[i], req_all.data(), req_all.size(), MSG_NOSIGNAL) > 0;
            }
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char b[4096];
                ssize_t n = recv(many[i], b, sizeof b, 0);
                if (n > 0) {
                    got[i].append(b, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EAGAIN) {
                    over[i] = true;
                    --left;
                }
            }
        }
    }
    EXPECT_EQ(left, 0u) << "connections neither answered nor closed";
    int answered = 0;
    for (const std::string& g : got) {
        // Closed without a word is allowed for a client over the limit, but whatever does answer
        // must begin with a 200 or a 503.
        if (g.empty()) continue;
        EXPECT_TRUE(g.rfind("HTTP/1.1 200", 0) == 0 || g.rfind("HTTP/1.1 503", 0) == 0) << status_line(g);
        ++answered;
    }
    EXPECT_GT(answered, 0);
    for (int fd : many) close(fd);
    bool closed = false;
    read_some(slow, 3s, &closed);
    EXPECT_TRUE(closed) << "a request left unfinished is dropped after the time-out";
    close(slow);
    // After the flood and the dropped clients, an ordinary request must still get its answer.
    EXPECT_EQ(status_line(get("/api/status")), "HTTP/1.1 200 OK");
    // More event streams than allowed.
    int s1 = open_events(), s2 = open_events();
    // Waits until both streams have sent something, so that both count towards the limit of 2
    // before the third is asked for.
    for (int fd : {s1, s2}) read_some(fd, 1s, nullptr, "event: status");
    EXPECT_EQ(status_line(get("/events")), "HTTP/1.1 503 Service Unavailable");
    close(s1);
    close(s2);
}

}  // namespace
