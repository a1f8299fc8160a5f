// The one sleep: one epoll set holding the wake eventfd, the deadline's timerfd and the
// watched descriptors.
#include "platform/sleep.h"

#include <poll.h>
#include <sys/epoll.h>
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
    bool in_set;  // registered with the epoll set; else looked at by a poll of its own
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

// The deadline of a sleep with a time-out, on a timerfd rather than as the wait's time-out:
// that would start and cancel a timer in every sleep, which costs a sleeper that wakes
// for each frame a good part of its time (on a virtual machine, exits to the host).
// A deadline set earlier that comes no later than the one asked for is kept: the sleep
// then ends sooner than it need, once, and the next sleep sets its own. -1: no timerfd,
// the wait's time-out then.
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

// The watched descriptors stay registered between sleeps, so that a sleep costs the
// kernel only what is ready, not a look at every descriptor on the way in and out (a
// poll's cost, paid for each frame). What epoll refuses (a regular file, /dev/null, a
// descriptor not open) is looked at by a poll of its own, which tells what poll would.
// With the lock held, from here on.
constexpr uint64_t OWN_WAKE = uint64_t{1} << 32;
constexpr uint64_t OWN_DEADLINE = uint64_t{2} << 32;
int set_fd = -1;
bool set_stale = false;  // a descriptor closed while registered may linger: build it anew
int outside_set = 0;     // watches not in the set

// What the set holds for `fd`: its events, and the descriptor as the tag.
epoll_event event_of(int fd, short events) {
    epoll_event ev{};
    ev.events = static_cast<uint16_t>(events);
    ev.data.u64 = static_cast<uint32_t>(fd);
    return ev;
}

bool set_add(watch& w) {
    epoll_event ev = event_of(w.fd, w.events);
    int r = epoll_ctl(set_fd, EPOLL_CTL_ADD, w.fd, &ev);
    if (r != 0 && errno == EEXIST) r = epoll_ctl(set_fd, EPOLL_CTL_MOD, w.fd, &ev);
    bool was = w.in_set;
    w.in_set = r == 0;
    outside_set += int(was) - int(w.in_set);
    return w.in_set;
}

void set_build() {
    if (set_fd >= 0) close(set_fd);
    set_fd = epoll_create1(EPOLL_CLOEXEC);
    if (set_fd < 0) {
        log_printf(LOG_PRIORITY_ERROR, "epoll_create1: %s", std::strerror(errno));
        std::abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = OWN_WAKE;
    epoll_ctl(set_fd, EPOLL_CTL_ADD, wake_fd(), &ev);
    if (deadline_fd() >= 0) {
        ev.data.u64 = OWN_DEADLINE;
        epoll_ctl(set_fd, EPOLL_CTL_ADD, deadline_fd(), &ev);
    }
    outside_set = 0;
    for (watch& w : watches) {
        w.in_set = false;
        ++outside_set;
        set_add(w);
    }
    set_stale = false;
}

// The handler for what the wait found on `fd`, if `fd` is still watched for it.
bool ready_watch(int fd, short revents, watch& out) {
    std::lock_guard g(watches_mu);
    for (const watch& w : watches) {
        if (w.fd != fd) continue;
        if (!(revents & (w.events | POLLERR | POLLHUP | POLLNVAL))) return false;
        out = w;
        return true;
    }
    // Reported for a descriptor nobody watches: a registration outlived its descriptor.
    set_stale = true;
    return false;
}

struct ready_fd {
    int fd;
    short revents;
};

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
    // Built anew only by the sleeper, never under a wait of another thread.
    if (set_fd < 0) set_build();
    for (watch& w : watches) {
        if (w.fd != fd) continue;
        w.events = events;
        w.handler = handler;
        w.data = data;
        // Registered again even with the same events: the number may be a new descriptor's.
        epoll_event ev = event_of(fd, events);
        if (!w.in_set || epoll_ctl(set_fd, EPOLL_CTL_MOD, fd, &ev) != 0) {
            // Closed (and maybe opened anew) since it was registered: the old file's
            // registration may live on where another process holds it.
            if (w.in_set) set_stale = true;
            set_add(w);
        }
        return true;
    }
    watches.push_back({fd, events, handler, data, false});
    ++outside_set;
    set_add(watches.back());
    return true;
}

void sleep_unwatch(int fd) {
    std::lock_guard g(watches_mu);
    for (auto it = watches.begin(); it != watches.end(); ++it) {
        if (it->fd == fd) {
            if (it->in_set && epoll_ctl(set_fd, EPOLL_CTL_DEL, fd, nullptr) != 0) set_stale = true;
            if (!it->in_set) --outside_set;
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
    // On the stack, so that a handler may sleep in its turn; the heap only for many.
    constexpr std::size_t ROOM = 32;
    epoll_event events[ROOM];
    ready_fd on_stack[ROOM];
    std::vector<ready_fd> on_heap;
    std::vector<pollfd> outside;  // what the set refused, looked at by poll
    ready_fd* ready = on_stack;
    int efd;
    std::size_t room;
    uint64_t this_poll;
    {
        std::lock_guard g(watches_mu);
        if (set_fd < 0 || set_stale) set_build();
        efd = set_fd;
        this_poll = ++polls_begun;
        room = watches.size() + 2;
        if (room > ROOM) {
            on_heap.resize(room);
            ready = on_heap.data();
        }
        if (outside_set > 0) {
            for (const watch& w : watches)
                if (!w.in_set) outside.push_back({w.fd, w.events, 0});
        }
    }
    int64_t start = clock_now_ns();
    if (!raised && awake_since >= 0) work_meter_add(worked, awake_since, start);
    int timeout = raised ? 0 : timeout_ms;
    // Poll answers at once for what epoll refuses; then the set is only looked at.
    int outside_ready = outside.empty() ? 0 : poll(outside.data(), outside.size(), 0);
    if (outside_ready > 0) timeout = 0;
    if (timeout > 0 && tfd >= 0 && deadline_by(tfd, start, start + int64_t{timeout} * 1000000))
        timeout = -1;
    std::vector<epoll_event> events_heap;
    epoll_event* ev = events;
    if (room > ROOM) {
        events_heap.resize(room);
        ev = events_heap.data();
    }
    int r = epoll_wait(efd, ev, int(room), timeout);
    if (!raised) {
        awake_since = clock_now_ns();
        idle_ns += uint64_t(awake_since - start);
        sleeping.store(0);
    } else if (awake_since < 0) {
        awake_since = start;
    }
    if (r < 0 && outside_ready <= 0) return;
    if (r < 0) r = 0;
    std::size_t n = 0;
    for (int i = 0; i < r; i++) {
        uint64_t tag = ev[i].data.u64;
        if (tag == OWN_WAKE) {
            uint64_t v;
            ssize_t got = read(wfd, &v, sizeof v);
            (void)got;
        } else if (tag == OWN_DEADLINE) {
            uint64_t v;
            ssize_t got = read(tfd, &v, sizeof v);
            (void)got;
            deadline_ns = 0;
        } else if (n < room) {
            ready[n++] = {int(uint32_t(tag)), short(ev[i].events & 0xffff)};
        }
    }
    for (const pollfd& p : outside)
        if (p.revents && n < room) ready[n++] = {p.fd, p.revents};
    // The handlers run in the order of the watches, as they came.
    if (n > 1) {
        std::lock_guard g(watches_mu);
        std::size_t k = 0;
        for (const watch& w : watches) {
            for (std::size_t i = k; i < n; i++) {
                if (ready[i].fd != w.fd) continue;
                std::swap(ready[k], ready[i]);
                ++k;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < n; i++) {
        watch w;
        if (ready_watch(ready[i].fd, ready[i].revents, w) && w.handler)
            w.handler(w.fd, ready[i].revents, w.data);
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
