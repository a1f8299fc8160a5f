// A web client load for the benchmark: STREAMS open /events streams read as they come,
// and GET /api/status RATE times a second, each on a connection of its own, for SECONDS.
//   web_load PORT STREAMS RATE SECONDS
// Prints what it got: the status answers and their times, the events received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/http_client.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Makes a single send call and counts a short one as failure, which suits requests this small.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
// program.
bool send_all(int fd, const std::string& s) {
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// One status request in flight. Nothing here closes fd on destruction: the main loop does so when
// the answer ends.
struct request {
    int fd = -1;
    clock_type::time_point start;
    std::string got;
};

}  // namespace

// Opens the streams first, then runs everything from one thread in a poll loop until the time is
// up. Returns 0 only when no status request went wrong; a stream that ends early stops the run
// with 1.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: web_load PORT STREAMS RATE SECONDS\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    int streams = std::atoi(argv[2]);
    double rate = std::atof(argv[3]);
    double seconds = std::atof(argv[4]);
    const std::string events_req = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // With "Connection: close" the end of the connection marks the end of the answer, so the loop
    // below needs no parsing of lengths.
    const std::string status_req =
        "GET /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::vector<int> stream_fds;
    for (int i = 0; i < streams; ++i) {
        int fd = e2e::tcp_connect("127.0.0.1", port);
        if (fd < 0 || !send_all(fd, events_req)) {
            std::fprintf(stderr, "web_load: stream %d: %s\n", i, std::strerror(errno));
            return 1;
        }
        stream_fds.push_back(fd);
    }
    long events = 0, status_ok = 0, status_bad = 0;
    std::vector<double> status_ms;
    std::vector<request> open;
    auto t0 = clock_type::now();
    auto end = t0 + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
    auto period = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = t0;
    std::string tail;
    while (clock_type::now() < end) {
        auto now = clock_type::now();
        // At most one request starts per pass. next moves on by a period rather than being set
        // from now, so lost time is made up: at RATE 50 the period is 20 ms, and after a 100 ms
        // stall the following passes each start one until next is ahead again.
        if (now >= next) {
            request r;
            r.fd = e2e::tcp_connect("127.0.0.1", port);
            r.start = now;
            if (r.fd >= 0 && send_all(r.fd, status_req)) open.push_back(std::move(r));
            else ++status_bad;
            next += period;
        }
        // Rebuilt on each pass because open changes. The streams come first, so open[i] is found
        // at p[stream_fds.size() + i].
        std::vector<pollfd> p;
        for (int fd : stream_fds) p.push_back({fd, POLLIN, 0});
        for (const request& r : open) p.push_back({r.fd, POLLIN, 0});
        // Negative when next is already past; the max below makes that 0, as poll would take a
        // negative timeout as no limit. The cast drops fractions, so 0.7 ms left polls without
        // waiting.
        int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - clock_type::now()).count());
        poll(p.data(), p.size(), std::max(0, wait));
        char b[65536];
        for (std::size_t i = 0; i < stream_fds.size(); ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            ssize_t n = recv(stream_fds[i], b, sizeof b, 0);
            if (n <= 0) {
                std::fprintf(stderr, "web_load: an event stream ended\n");
                return 1;
            }
            std::string s(b, static_cast<std::size_t>(n));
            for (std::size_t at = s.find("\nevent: "); at != std::string::npos; at = s.find("\nevent: ", at + 1)) ++events;
        }
        for (std::size_t i = 0; i < open.size();) {
            pollfd& q = p[stream_fds.size() + i];
            bool done = false;
            // A hang-up or error also leads to recv, whose result of 0 or less then completes the
            // request.
            if (q.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(open[i].fd, b, sizeof b, 0);
                if (n > 0) open[i].got.append(b, static_cast<std::size_t>(n));
                else done = true;
            }
            if (done) {
                // rfind from position 0 can match only at the start, so this is a prefix test.
                bool ok = open[i].got.rfind("HTTP/1.1 200", 0) == 0;
                (ok ? status_ok : status_bad)++;
                // Bad answers are timed too, but requests that failed to connect or send are not.
                // start was taken before connecting, so the time includes the connection.
                status_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - open[i].start).count());
                close(open[i].fd);
                open.erase(open.begin() + static_cast<long>(i));
                // p no longer matches `open` past this point: take the rest next round.
                break;
            }
            ++i;
        }
    }
    std::sort(status_ms.begin(), status_ms.end());
    // Picks from the sorted times by index: with 200 of them, pct(0.5) takes index 100. The min
    // keeps the index in range, and no times at all give 0.
    auto pct = [&](double q) {
        return status_ms.empty() ? 0.0 : status_ms[std::min(status_ms.size() - 1, static_cast<std::size_t>(q * status_ms.size()))];
    };
    // Measured again because the last pass can run beyond end. Requests still open by now count as
    // neither ok nor bad.
    double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::printf("status_ok %ld status_bad %ld status_per_s %.1f status_p50_ms %.2f status_p99_ms %.2f "
                "events %ld events_per_s %.1f streams %d\n",
                status_ok, status_bad, status_ok / took, pct(0.5), pct(0.99), events, events / took,
                streams);
    return status_bad == 0 ? 0 : 1;
}
