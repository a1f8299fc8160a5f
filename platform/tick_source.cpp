// The tick thread: sleeps to absolute deadlines on CLOCK_MONOTONIC and raises 0x1C, or,
// while nobody wants ticks, waits on a condition without waking at all.
#include "platform/tick_source.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pc/vectors.h"
#include "platform/service_log.h"

namespace {

constexpr long long TICK_NS_NUM = 65536LL * 1000000000LL;  // ns per tick = NUM / DEN
constexpr long long TICK_NS_DEN = 1193182LL;

std::mutex control;  // start and stop
pthread_t thread;
bool running = false;
std::atomic<bool> stop_asked{false};
std::atomic<bool> wanted{true};
std::mutex park_mu;  // with `parked`, for a thread that waits until ticks are wanted
std::condition_variable parked;

timespec deadline_after(const timespec& start, long long ticks) {
    // Whole deadlines from the start, not a sum of rounded periods.
    auto ns = static_cast<long long>(static_cast<__int128>(ticks) * TICK_NS_NUM / TICK_NS_DEN);
    timespec t = start;
    t.tv_sec += ns / 1000000000LL;
    t.tv_nsec += ns % 1000000000LL;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

// The first tick of the grid from `start` that lies after `now`.
long long next_tick_after(const timespec& start, const timespec& now) {
    __int128 ns =
        (__int128(now.tv_sec) - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
    return static_cast<long long>(ns * TICK_NS_DEN / TICK_NS_NUM) + 1;
}

// Until ticks are wanted or the stop is asked; true for the stop.
bool park() {
    std::unique_lock lock(park_mu);
    parked.wait(lock, [] { return wanted.load() || stop_asked.load(); });
    return stop_asked.load();
}

void* tick_loop(void*) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long long n = 1; !stop_asked.load(); ++n) {
        if (!wanted.load()) {
            if (park()) break;
            // Back on the same grid, at its next tick: no burst for the ticks slept through.
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            n = next_tick_after(start, now);
        }
        timespec due = deadline_after(start, n);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        if (stop_asked.load()) break;
        pc_raise(TIMER_TICK_VECTOR);
        // After a long stall (a suspended process) go on from now instead of catching up.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - due.tv_sec > 1) n = next_tick_after(start, now) - 1;
    }
    return nullptr;
}

}  // namespace

bool tick_source_start() {
    std::lock_guard<std::mutex> lock(control);
    if (running) return true;
    stop_asked.store(false);
    wanted.store(true);
    // Signals are the main thread's business; the tick thread takes none.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int err = pthread_create(&thread, nullptr, tick_loop, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        log_printf(LOG_PRIORITY_ERROR, "pthread_create (tick source): %s", std::strerror(err));
        return false;
    }
    pthread_setname_np(thread, "ticks");
    running = true;
    return true;
}

void tick_source_stop() {
    std::lock_guard<std::mutex> lock(control);
    if (!running) return;
    {
        std::lock_guard park_lock(park_mu);
        stop_asked.store(true);
    }
    parked.notify_one();
    pthread_join(thread, nullptr);  // at most one tick period
    running = false;
}

void tick_source_want(bool on) {
    if (wanted.exchange(on) == on || !on) return;
    // Taken after the store, so that a thread about to park sees it or is woken.
    { std::lock_guard lock(park_mu); }
    parked.notify_one();
}

bool tick_source_running() {
    std::lock_guard<std::mutex> lock(control);
    return running;
}

void tick_fire() {
    pc_raise(TIMER_TICK_VECTOR);
}
