// The tick thread: sleeps to absolute deadlines on CLOCK_MONOTONIC and raises 0x1C.
#include "platform/tick_source.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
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

void* tick_loop(void*) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long long n = 1; !stop_asked.load(); ++n) {
        timespec due = deadline_after(start, n);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        if (stop_asked.load()) break;
        pc_raise(TIMER_TICK_VECTOR);
        // After a long stall (a suspended process) go on from now instead of catching up.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - due.tv_sec > 1) {
            start = now;
            n = 0;
        }
    }
    return nullptr;
}

}  // namespace

bool tick_source_start() {
    std::lock_guard<std::mutex> lock(control);
    if (running) return true;
    stop_asked.store(false);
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
    running = true;
    return true;
}

void tick_source_stop() {
    std::lock_guard<std::mutex> lock(control);
    if (!running) return;
    stop_asked.store(true);
    pthread_join(thread, nullptr);  // at most one tick period
    running = false;
}

bool tick_source_running() {
    std::lock_guard<std::mutex> lock(control);
    return running;
}

void tick_fire() {
    pc_raise(TIMER_TICK_VECTOR);
}
