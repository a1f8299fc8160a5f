// Accepting programs, answering their calls and handing frames on. The loop sleeps in
// epoll_wait whenever nothing is ready; on an interface frames do not pass here at all.
#include "pktdrv/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pktdrv/log.h"
#include "pktdrv/peer_check.h"

namespace {

constexpr int DRAIN = 64;             // messages taken from one source per pass
constexpr int SNDBUF = 1 << 20;       // bytes of frames queued towards one program
constexpr int REPLY_STALL_MS = 1000;  // ms a program may leave its socket full
constexpr int EVENTS = 64;

struct loop {
    driver& d;
    vector_socket& v;
    int ep;
    std::vector<int> conns;
    int spare_fd;  // given up to refuse a connection when no descriptor is left
};

void watch(int ep, int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0) log_error("epoll_ctl ADD", errno);
}

void close_conn(loop& L, int fd) {
    driver_drop_connection(L.d, fd);
    epoll_ctl(L.ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    std::erase(L.conns, fd);
}

// A reply must not be lost: wait a little for room, then give the program up. `pass`
// (>= 0) goes with it as SCM_RIGHTS.
bool send_reply(int fd, const uint8_t* buf, std::size_t n, int pass = -1) {
    for (;;) {
        iovec iov{const_cast<uint8_t*>(buf), n};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
        if (pass >= 0) {
            mh.msg_control = ctl;
            mh.msg_controllen = sizeof ctl;
            cmsghdr* c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &pass, sizeof pass);
        }
        ssize_t r = sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r == ssize_t(n)) return true;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, REPLY_STALL_MS) > 0 && (p.revents & POLLOUT)) continue;
        }
        return false;
    }
}

void accept_all(loop& L) {
    for (;;) {
        int fd = accept4(L.v.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if ((errno == EMFILE || errno == ENFILE) && L.spare_fd >= 0) {
                // Otherwise the waiting connection keeps the loop awake for ever.
                log_error("accept4", errno);
                close(L.spare_fd);
                int c = accept4(L.v.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) close(c);
                L.spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) log_error("accept4", errno);
            return;
        }
        uid_t uid = 0;
        if (!peer_allowed(fd, L.v.group, uid)) {
            log_line("refused a program of user " + std::to_string(uid));
            close(fd);
            continue;
        }
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SNDBUF, sizeof SNDBUF);
        uint8_t g[PD_GREETING_SIZE];
        pd_wire_greeting(g);
        if (!send_reply(fd, g, sizeof g)) {
            close(fd);
            continue;
        }
        watch(L.ep, fd);
        L.conns.push_back(fd);
    }
}

// Cleared either way, so that no text outlives the call that left it.
void log_failure(loop& L, const pd_wire_msg& r) {
    if (r.carry && !L.d.last_error.empty()) log_line(L.d.last_error);
    L.d.last_error.clear();
}

// Answers the calls waiting on `fd`; false when the connection is gone.
bool serve_conn(loop& L, int fd) {
    uint8_t in[PD_WIRE_MAX];
    uint8_t out[PD_WIRE_MAX];
    uint8_t data[PD_DATA_MAX];
    for (int i = 0; i < DRAIN && !L.d.terminating; i++) {
        ssize_t n = recv(fd, in, sizeof in, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        pd_wire_msg m;
        pd_wire_msg r;
        bool whole = std::size_t(n) <= sizeof in && pd_wire_decode(in, std::size_t(n), m);
        if (whole && m.kind == PD_WIRE_REPORT) {
            driver_add_report(L.d, m.data, m.data_len);
            continue;
        }
        if (whole && m.kind == PD_WIRE_FRAME) {
            // send_pkt without a reply: a failure is counted (in driver_call) and logged.
            m.kind = PD_WIRE_CALL;
            m.function = PD_SEND_PKT;
            driver_call(L.d, fd, m, r, data);
            log_failure(L, r);
            continue;
        }
        if (!whole || m.kind != PD_WIRE_CALL) {
            log_line("malformed request of " + std::to_string(n) + " bytes refused");
            if (n < 8) continue;
            r.kind = PD_WIRE_REPLY;
            r.function = in[1];
            r.seq = pd_get32(in + 4);
            r.carry = true;
            r.regs.dx = uint16_t(BAD_COMMAND << 8);
        } else {
            driver_call(L.d, fd, m, r, data);
            log_failure(L, r);
            // Gone from the directory by the time the caller hears of it.
            if (L.d.terminating) close_vector(L.v);
        }
        std::size_t len = pd_wire_encode(r, out);
        int pass = L.d.reply_fd;
        L.d.reply_fd = -1;
        if (!send_reply(fd, out, len, pass)) {
            log_line("a program stopped reading its replies; its handles are released");
            return false;
        }
    }
    return true;
}

void pump_wire(loop& L) {
    uint8_t frame[PD_FRAME_MAX];
    uint8_t msg[PD_WIRE_MAX];
    for (int i = 0; i < DRAIN; i++) {
        std::string err;
        ssize_t n = L.d.att->receive(frame, sizeof frame, err);
        if (n == 0) return;
        if (n < 0) {
            driver_count_error_in(L.d);
            log_line(err);
            continue;
        }
        const pd_handle* h = driver_route(L.d, frame, std::size_t(n));
        if (!h) continue;
        pd_wire_msg m;
        m.kind = PD_WIRE_FRAME;
        m.regs.bx = h->handle;
        m.regs.cx = uint16_t(n);
        m.data = frame;
        m.data_len = uint16_t(n);
        std::size_t len = pd_wire_encode(m, msg);
        // A program that does not keep up loses frames rather than holding up the others.
        if (send(h->conn, msg, len, MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(len))
            driver_count_dropped(L.d);
    }
}

}  // namespace

int serve(driver& d, vector_socket& v, int signal_fd) {
    loop L{d, v, epoll_create1(EPOLL_CLOEXEC), {}, open("/dev/null", O_RDONLY | O_CLOEXEC)};
    if (L.ep < 0) {
        log_error("epoll_create1", errno);
        return 1;
    }
    watch(L.ep, v.fd);
    watch(L.ep, d.att->fd());
    watch(L.ep, signal_fd);
    int status = 0;
    while (!d.terminating) {
        epoll_event ev[EVENTS];
        int n = epoll_wait(L.ep, ev, EVENTS, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            log_error("epoll_wait", errno);
            status = 1;
            break;
        }
        bool stop = false;
        for (int i = 0; i < n && !d.terminating; i++) {
            int fd = ev[i].data.fd;
            if (fd == signal_fd) {
                signalfd_siginfo si;
                ssize_t got = read(signal_fd, &si, sizeof si);
                (void)got;
                stop = true;
            } else if (fd == v.fd) {
                accept_all(L);
            } else if (fd == d.att->fd()) {
                pump_wire(L);
            } else if (std::find(L.conns.begin(), L.conns.end(), fd) != L.conns.end()) {
                if (!serve_conn(L, fd)) close_conn(L, fd);
            }
        }
        if (stop) break;
    }
    while (!L.conns.empty()) close_conn(L, L.conns.back());
    close(L.ep);
    if (L.spare_fd >= 0) close(L.spare_fd);
    return status;
}
