// The one sleep: a poll on the wake eventfd, the deadline's timerfd and the watched
// descriptors.
#include "platform/sleep.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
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

// The deadline of a sleep with a time-out, on a timerfd rather than as poll's time-out:
// poll would start and cancel a timer in every sleep, which costs a sleeper that wakes
// for each frame a good part of its time (on a virtual machine, exits to the host).
// A deadline set earlier that comes no later than the one asked for is kept: the sleep
// then ends sooner than it need, once, and the next sleep sets its own. -1: no timerfd,
// poll's time-out then.
int deadline_fd() {
    static const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    return fd;
}
int64_t deadline_ns = 0;  // when the timerfd is due; 0 not set (or already seen due)

// Sets the timerfd so that it is due no later than `due`; false when it cannot be.
bool deadline_by(int tfd, int64_t now, int64_t due) {
    // Time-outs come in whole milliseconds, counted from clocks read a moment apart: a
    // deadline within one of the one asked for is that one.
    constexpr int64_t SAME_NS = 1000000;
    if (deadline_ns > now && deadline_ns <= due + SAME_NS) return true;
    itimerspec t{};
    t.it_value.tv_sec = due / 1000000000;
    t.it_value.tv_nsec = due % 1000000000;
    if (timerfd_settime(tfd, TFD_TIMER_ABSTIME, &t, nullptr) != 0) return false;
    deadline_ns = due;
    return true;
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
    int tfd = deadline_fd();
    constexpr nfds_t OWN = 2;  // the wake eventfd and the deadline's timerfd come first
    // On the stack, so that a handler may sleep in its turn; the heap only for many.
    pollfd on_stack[32];
    std::vector<pollfd> on_heap;
    pollfd* fds = on_stack;
    nfds_t n = 0;
    uint64_t this_poll;
    {
        std::lock_guard g(watches_mu);
        this_poll = ++polls_begun;
        if (OWN + watches.size() > std::size(on_stack)) {
            on_heap.resize(OWN + watches.size());
            fds = on_heap.data();
        }
        fds[n++] = {wfd, POLLIN, 0};
        fds[n++] = {tfd, POLLIN, 0};  // a negative descriptor is passed over by poll
        for (const watch& w : watches) fds[n++] = {w.fd, w.events, 0};
    }
    int64_t start = clock_now_ns();
    if (!raised && awake_since >= 0) work_meter_add(worked, awake_since, start);
    int timeout = raised ? 0 : timeout_ms;
    if (timeout > 0 && tfd >= 0 && deadline_by(tfd, start, start + int64_t{timeout} * 1000000))
        timeout = -1;
    int r = poll(fds, n, timeout);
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
    if (fds[1].revents & POLLIN) {
        uint64_t v;
        ssize_t got = read(tfd, &v, sizeof v);
        (void)got;
        deadline_ns = 0;
    }
    for (nfds_t i = OWN; i < n; i++) {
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
