#include "platform/attention.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock_now.h"
#include "platform/pd_socket.h"
#include "platform/service_log.h"

std::atomic<uint16_t> attention{0};

namespace {

std::atomic<int> sleeping{0};
int watched_input = -1;
uint64_t idle_ns = 0;              // asleep in pc_wait, not yet taken
constexpr int TRANSPORT_FDS = 64;  // driver connections and packet sockets watched at most

int wake_fd() {
    static const int fd = [] {
        int f = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (f < 0) {
            log_printf(LOG_PRIORITY_ERROR, "eventfd: %s", std::strerror(errno));
            std::abort();
        }
        return f;
    }();
    return fd;
}

}  // namespace

void attention_set() {
    attention.store(1);
    // Only a sleeper needs the system call; the store above is seen by the check in pc_wait.
    if (sleeping.load()) {
        uint64_t one = 1;
        ssize_t r = write(wake_fd(), &one, sizeof one);
        (void)r;
    }
}

void pc_watch_input(int fd) {
    watched_input = fd;
}

void pc_wait(int timeout_ms, int fd, short events) {
    // With attention raised there is no sleeping, but frames that came meanwhile go to
    // their receivers all the same. Otherwise the poll below finds them.
    if (attention.load()) {
        pd_socket_take_frames();
        return;
    }
    int wfd = wake_fd();
    sleeping.store(1);
    if (attention.load()) {
        sleeping.store(0);
        return;
    }
    pollfd fds[3 + TRANSPORT_FDS];
    nfds_t n = 0;
    fds[n++] = {wfd, POLLIN, 0};
    if (fd >= 0) fds[n++] = {fd, events, 0};
    if (watched_input >= 0) fds[n++] = {watched_input, POLLIN, 0};
    nfds_t first_transport = n;
    n += nfds_t(pd_socket_poll_fds(fds + n, TRANSPORT_FDS));
    uint64_t start = uint64_t(clock_now_ns());
    int r = poll(fds, n, timeout_ms);
    idle_ns += uint64_t(clock_now_ns()) - start;
    sleeping.store(0);
    if (r <= 0) return;
    if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t got = read(wfd, &v, sizeof v);
        (void)got;
    }
    for (nfds_t i = first_transport; i < n; i++) {
        if (fds[i].revents) {
            pd_socket_take_frames(fds + first_transport, int(n - first_transport));
            break;
        }
    }
}

uint32_t pc_idle_take() {
    uint64_t us = idle_ns / 1000;
    idle_ns -= us * 1000;
    return us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us);
}
