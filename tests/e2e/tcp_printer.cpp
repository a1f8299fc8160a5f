// The loopback raw printer of the tests.
#include "tcp_printer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace e2e {

namespace {

// Plays a raw printer on loopback: the constructor reserves a port, start() listens and launches
// the serve() thread, and that thread turns each accepted connection into one entry of jobs_. The
// test's thread steers it through atomics that are reread while a connection is open, so a change
// takes effect mid-job. m_ guards jobs_ and closed_, which both threads touch.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

// setns with CLONE_NEWNET moves only the calling thread, so a temporary thread enters the
// namespace and the caller stays in its own. The join comes before the return, which keeps the
// captured references valid. On failure `fn` is not run.
bool in_netns(const std::string& netns, const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
        int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered) fn();
    });
    t.join();
    return entered;
}

tcp_printer::tcp_printer(const std::string& netns) {
    // A socket stays in the namespace it was created in, so only this call has to run there; bind,
    // listen and accept work from any thread.
    auto make = [this] { listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); };
    if (netns.empty()) {
        make();
    } else if (!in_netns(netns, make)) {
        throw std::runtime_error("setns " + netns + ": " + std::strerror(errno));
    }
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A printer's small input buffer: what the server has sent is soon what was printed.
    int rcvbuf = 65536;
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which.
    sockaddr_in a = loopback(0);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    }
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Bound but not listening: a connection is refused, as by a printer that is off.
}

tcp_printer::~tcp_printer() {
    // The polls in serve() time out after 20 ms, so it soon sees the flag. Joining first keeps the
    // descriptor open while the thread may use it.
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

// Call at most once: assigning to a thread that is still joinable terminates the program.
void tcp_printer::start() {
    if (listen(listen_fd_, 8) != 0)
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    thread_ = std::thread([this] { serve(); });
}

std::vector<std::string> tcp_printer::jobs() {
    std::lock_guard<std::mutex> l(m_);
    return jobs_;
}

std::size_t tcp_printer::closed() {
    std::lock_guard<std::mutex> l(m_);
    return closed_;
}

uint64_t tcp_printer::total() {
    std::lock_guard<std::mutex> l(m_);
    uint64_t n = 0;
    for (const auto& j : jobs_) n += j.size();
    return n;
}

// Serves one connection at a time; later ones wait in the listen backlog.
void tcp_printer::serve() {
    using clock = std::chrono::steady_clock;
    while (!done_.load()) {
        pollfd lp{listen_fd_, POLLIN, 0};
        if (poll(&lp, 1, 20) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::size_t index;
        {
            std::lock_guard<std::mutex> l(m_);
            // The entry is made on accept, so a connection that sends nothing still counts as an
            // empty job.
            jobs_.emplace_back();
            index = jobs_.size() - 1;
        }
        bool first = connections_.fetch_add(1) == 0;
        auto started = clock::now();
        uint64_t got = 0;
        char buf[65536];
        for (;;) {
            if (done_.load()) break;
            if (!reading.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::size_t want = sizeof buf;
            if (uint64_t rate = bytes_per_s.load()) {
                double allowed =
                    rate * std::chrono::duration<double>(clock::now() - started).count();
                if (got >= allowed) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                // At 1000 bytes/s after 0.5 s, 500 are allowed; with 200 got, 301 are asked for.
                // The extra byte keeps `want` above zero, since a zero-length read would look like
                // the end.
                want = std::min<std::size_t>(want, static_cast<std::size_t>(allowed - got) + 1);
            }
            if (uint64_t r = reset_after.load(); (first || reset_every.load()) && r > 0) {
                if (got >= r) {
                    // Lingering for zero seconds makes close() send a reset instead of a normal
                    // end. This exit leaves closed_ alone.
                    linger lg{1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                    break;
                }
                // With r = 1000 and 900 got, at most 100 are read, so the reset falls exactly on
                // the limit.
                want = std::min<std::size_t>(want, r - got);
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = read(fd, buf, want);
            if (n <= 0) {
                std::lock_guard<std::mutex> l(m_);
                ++closed_;
                break;
            }
            got += static_cast<uint64_t>(n);
            std::lock_guard<std::mutex> l(m_);
            jobs_[index].append(buf, static_cast<std::size_t>(n));
        }
        close(fd);
    }
}

}  // namespace e2e
