// A raw AppSocket/JetDirect printer (socket://HOST[:PORT], port 9100 by default): one
// TCP connection per job, bytes sent as they come, and at the job's end our side shut
// down and the printer's close awaited for a bounded time.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock_now.h"
#include "printers/backends.h"

namespace {

constexpr int64_t CLOSE_WAIT_MS = 10000;  // for the printer to close after our shutdown
constexpr int SEND_BUFFER = 262144;       // bytes the kernel may hold for the printer

class socket_printer final : public byte_printer {
  public:
    socket_printer(std::string where, sockaddr_storage addr, socklen_t len)
        : where_(std::move(where)), addr_(addr), addr_len_(len) {}
    ~socket_printer() override { shut(); }

    bool jobs() const override { return true; }
    int wait_fd() const override { return fd_; }

    void job_begin(const job_info&) override {
        shut();
        in_job_ = true;
        ending_ = false;
        broken_ = false;
        error_.clear();
    }

    printer_io open() override {
        if (!in_job_) return printer_io::ok;
        shut();
        broken_ = false;
        fd_ = socket(addr_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return failed("socket");
        // Bytes the kernel holds for the printer count as taken; keep that bounded, so that
        // busy, a cancel and the spool's mark stay close to what the printer really has.
        int sndbuf = SEND_BUFFER;
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr_), addr_len_) == 0) {
            connected_ = true;
        } else if (errno == EINPROGRESS) {
            connected_ = false;
        } else {
            return failed("connect");
        }
        return printer_io::ok;
    }

    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        taken = 0;
        if (fd_ < 0) return printer_io::off;
        if (!connected_) {
            pollfd f{fd_, POLLOUT, 0};
            if (poll(&f, 1, 0) <= 0) return printer_io::would_block;
            int e = 0;
            socklen_t el = sizeof e;
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &e, &el);
            if (e != 0) {
                errno = e;
                return failed("connect");
            }
            connected_ = true;
        }
        for (;;) {
            ssize_t r = send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r >= 0) {
                taken = static_cast<std::size_t>(r);
                if (r > 0) sent_any_ = true;
                return r > 0 ? printer_io::ok : printer_io::would_block;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return printer_io::would_block;
            // Reset or gone mid-job: what the printer got is not the whole job.
            broken_ = sent_any_;
            return failed("send");
        }
    }

    printer_io check() override { return printer_io::ok; }

    void job_end() override {
        ending_ = true;
        end_deadline_ms_ = clock_now_ms() + CLOSE_WAIT_MS;
        if (fd_ >= 0) shutdown(fd_, SHUT_WR);
    }

    job_state job_poll() override {
        if (broken_) {
            broken_ = false;
            sent_any_ = false;
            return job_state::broken;
        }
        if (!ending_) return job_state::running;
        if (fd_ < 0) return job_state::done;  // nothing was ever sent (an empty job)
        uint8_t buf[512];
        for (;;) {
            ssize_t r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) continue;  // what the printer says back is not for us
            if (r == 0) break;    // it closed: it has everything
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (clock_now_ms() < end_deadline_ms_) return job_state::running;
                break;  // it keeps the connection open: the bytes were delivered all the same
            }
            // A reset after our shutdown: the printer may have dropped the tail.
            error_ = "recv " + where_ + ": " + std::strerror(errno);
            shut();
            return job_state::broken;
        }
        shut();
        in_job_ = false;
        return job_state::done;
    }

    void job_cancel() override {
        if (fd_ >= 0) {
            // A reset rather than a close, so that the printer drops what it holds.
            linger l{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        shut();
        in_job_ = false;
    }

    std::string job_error() const override { return error_; }

  private:
    printer_io failed(const char* call) {
        error_ = std::string(call) + " " + where_ + ": " + std::strerror(errno);
        shut();
        return printer_io::off;
    }

    void shut() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        connected_ = false;
        sent_any_ = false;
    }

    std::string where_;
    sockaddr_storage addr_;
    socklen_t addr_len_;
    int fd_ = -1;
    bool connected_ = false;
    bool in_job_ = false;
    bool ending_ = false;
    bool broken_ = false;
    bool sent_any_ = false;
    int64_t end_deadline_ms_ = 0;
    std::string error_;
};

}  // namespace

std::unique_ptr<printer_backend> printer_open_socket(const std::string& uri, std::string& err) {
    std::string rest = uri.substr(std::strlen("socket://"));
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string host, port = "9100";
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            err = uri + ": unclosed [ in the host";
            return nullptr;
        }
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            err = uri + ": expected :PORT after the host";
            return nullptr;
        }
        if (!rest.empty()) port = rest.substr(1);
    } else {
        std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of("/@ ") != std::string::npos) {
        err = uri + ": expected socket://HOST[:PORT]";
        return nullptr;
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) == 0 ||
        std::stoi(port) > 65535) {
        err = uri + ": the port must be a number from 1 to 65535";
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // Looked up once here, at start-up, so that the main loop never waits for a resolver.
    if (int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); e != 0) {
        err = uri + ": " + gai_strerror(e);
        return nullptr;
    }
    sockaddr_storage addr{};
    socklen_t len = static_cast<socklen_t>(res->ai_addrlen);
    std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    return std::make_unique<socket_printer>(host + ":" + port, addr, len);
}
