// The one sleep: a poll on the wake eventfd and the watched descriptors.
#include "platform/sleep.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/attention.h"
#include "platform/clock_now.h"
#include "platform/service_log.h"
#include "platform/work_meter.h"

std::atomic<uint16_t> attention{0};

namespace {

struct watch {
    int fd;
    short events;
    sleep_handler handler;
    void* data;
};

std::mutex watches_mu;
std::vector<watch> watches;  // in the order they came: their handlers run in it
std::atomic<int> sleeping{0};
uint64_t idle_ns = 0;  // asleep in sleep_wait, not yet taken
work_meter worked;     // the sleeper's time awake
int64_t awake_since = -1;
uint64_t polls_begun = 0;
uint64_t polls_done = 0;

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

// The handler for what poll found on `p`, if `p.fd` is still watched for it.
bool ready_watch(const pollfd& p, watch& out) {
    std::lock_guard g(watches_mu);
    for (const watch& w : watches) {
        if (w.fd != p.fd) continue;
        if (!(p.revents & (w.events | POLLERR | POLLHUP | POLLNVAL))) return false;
        out = w;
        return true;
    }
    return false;
}

}  // namespace

void attention_set() {
    attention.store(1);
    // Only a sleeper needs the system call; the store above is seen by the check in sleep_wait.
    if (sleeping.load()) {
        uint64_t one = 1;
        ssize_t r = write(wake_fd(), &one, sizeof one);
        (void)r;
    }
}

bool sleep_watch(int fd, short events, sleep_handler handler, void* data, std::string& err) {
    if (fd < 0 || events == 0) {
        err = "sleep_watch: " + std::string(fd < 0 ? "no descriptor" : "no events");
        return false;
    }
    std::lock_guard g(watches_mu);
    for (watch& w : watches) {
        if (w.fd == fd) {
            w = {fd, events, handler, data};
            return true;
        }
    }
    watches.push_back({fd, events, handler, data});
    return true;
}

void sleep_unwatch(int fd) {
    std::lock_guard g(watches_mu);
    for (auto it = watches.begin(); it != watches.end(); ++it) {
        if (it->fd == fd) {
            watches.erase(it);
            return;
        }
    }
}

void sleep_wait(int timeout_ms) {
    // With attention raised there is no sleeping, but what came meanwhile goes to its
    // handlers all the same.
    bool raised = attention.load();
    if (!raised) {
        sleeping.store(1);
        if (attention.load()) {
            sleeping.store(0);
            raised = true;
        }
    }
    int wfd = wake_fd();
    // On the stack, so that a handler may sleep in its turn; the heap only for many.
    pollfd on_stack[32];
    std::vector<pollfd> on_heap;
    pollfd* fds = on_stack;
    nfds_t n = 0;
    uint64_t this_poll;
    {
        std::lock_guard g(watches_mu);
        this_poll = ++polls_begun;
        if (1 + watches.size() > std::size(on_stack)) {
            on_heap.resize(1 + watches.size());
            fds = on_heap.data();
        }
        fds[n++] = {wfd, POLLIN, 0};
        for (const watch& w : watches) fds[n++] = {w.fd, w.events, 0};
    }
    int64_t start = clock_now_ns();
    if (!raised && awake_since >= 0) work_meter_add(worked, awake_since, start);
    int r = poll(fds, n, raised ? 0 : timeout_ms);
    if (!raised) {
        awake_since = clock_now_ns();
        idle_ns += uint64_t(awake_since - start);
        sleeping.store(0);
    } else if (awake_since < 0) {
        awake_since = start;
    }
    if (r < 0) return;
    if (r == 0) {
        polls_done = this_poll;
        return;
    }
    if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t got = read(wfd, &v, sizeof v);
        (void)got;
    }
    for (nfds_t i = 1; i < n; i++) {
        watch w;
        if (fds[i].revents && ready_watch(fds[i], w) && w.handler)
            w.handler(w.fd, fds[i].revents, w.data);
    }
    polls_done = this_poll;
}

uint64_t sleep_polls_begun() { return polls_begun; }

uint64_t sleep_polls_done() { return polls_done; }

uint16_t sleep_work_percent() {
    int64_t now = clock_now_ns();
    work_meter m = worked;
    if (awake_since >= 0) work_meter_add(m, awake_since, now);  // the work under way
    return work_meter_percent(m, now);
}

uint32_t sleep_time_take() {
    uint64_t us = idle_ns / 1000;
    idle_ns -= us * 1000;
    return us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us);
}
