// The BIOS tick clock over local time, moved on by the monotonic clock, and its frozen
// form for tests.
#include "pc/bios_clock.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <utility>

namespace {

constexpr long double TICK_HZ = 1193182.0L / 65536.0L;

std::atomic<bool> frozen{false};
std::atomic<uint32_t> frozen_ticks{0};

// Seconds since local midnight, with the fraction, as the clock read them once; from
// then on the monotonic clock moves it on, so that a step of the time of day (a clock
// set by hand, a daylight-saving change) never stretches or cuts a wait.
long double day_seconds() {
    static const auto anchor = [] {
        timespec now, mono;
        clock_gettime(CLOCK_REALTIME, &now);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        tm local;
        localtime_r(&now.tv_sec, &local);
        long double day =
            local.tm_hour * 3600.0L + local.tm_min * 60.0L + local.tm_sec + now.tv_nsec / 1e9L;
        return std::pair<long double, long double>{day, mono.tv_sec + mono.tv_nsec / 1e9L};
    }();
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    long double s = anchor.first + (mono.tv_sec + mono.tv_nsec / 1e9L - anchor.second);
    return std::fmod(s, TICKS_PER_DAY / TICK_HZ);
}

}  // namespace

uint32_t pc_bios_ticks() {
    if (frozen.load()) return frozen_ticks.load();
    auto t = static_cast<uint32_t>(day_seconds() * TICK_HZ);
    return t >= TICKS_PER_DAY ? TICKS_PER_DAY - 1 : t;
}

void pc_clock_set(uint32_t ticks) {
    frozen_ticks.store(ticks % TICKS_PER_DAY);
    frozen.store(true);
}

void pc_clock_advance(uint32_t n) {
    uint32_t was = frozen_ticks.load();
    while (!frozen_ticks.compare_exchange_weak(was, (was + n % TICKS_PER_DAY) % TICKS_PER_DAY)) {
    }
}

void pc_clock_release() {
    frozen.store(false);
}

bool pc_clock_frozen() {
    return frozen.load();
}

void pc_tick_sleep() {
    if (frozen.load()) {
        pc_clock_advance(1);
        return;
    }
    long double s = day_seconds() * TICK_HZ;
    long double wait = (static_cast<long double>(static_cast<uint64_t>(s)) + 1 - s) / TICK_HZ;
    timespec ts{0, static_cast<long>(wait * 1e9L) + 1000};
    nanosleep(&ts, nullptr);
}
