// The BIOS tick clock over local time, moved on by the monotonic clock, and its frozen
// form for tests.
#include "pc/bios_clock.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace {

// A tick is 65536 cycles of the 1,193,182 Hz timer: in nanoseconds, TICK_NS_NUM /
// TICK_NS_DEN. Whole numbers, so that the clock read on every pass costs no division
// of long doubles.
constexpr unsigned __int128 TICK_NS_NUM = 65536ull * 1000000000ull;
constexpr unsigned __int128 TICK_NS_DEN = 1193182;

std::atomic<bool> frozen{false};
std::atomic<uint32_t> frozen_ticks{0};

int64_t ns_of(const timespec& t) {
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Nanoseconds since local midnight as the clock read them once; from then on the
// monotonic clock moves it on, so that a step of the time of day (a clock set by hand, a
// daylight-saving change) never stretches or cuts a wait. Times the tick rate:
// whole ticks since that midnight, and the fraction of the next one in TICK_NS_NUMths.
unsigned __int128 day_ns_times_rate() {
    static const auto anchor = [] {
        timespec now, mono;
        clock_gettime(CLOCK_REALTIME, &now);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        tm local;
        localtime_r(&now.tv_sec, &local);
        int64_t day = (local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec) * 1000000000LL +
                      now.tv_nsec;
        return std::pair<int64_t, int64_t>{day, ns_of(mono)};
    }();
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    auto ns = static_cast<unsigned __int128>(anchor.first + (ns_of(mono) - anchor.second));
    return ns * TICK_NS_DEN;
}

}  // namespace

uint32_t pc_bios_ticks() {
    if (frozen.load()) return frozen_ticks.load();
    return static_cast<uint32_t>(day_ns_times_rate() / TICK_NS_NUM % TICKS_PER_DAY);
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
    // Until the next tick, and a microsecond more to be past it.
    auto left = (TICK_NS_NUM - day_ns_times_rate() % TICK_NS_NUM) / TICK_NS_DEN;
    timespec ts{0, static_cast<long>(left) + 1000};
    nanosleep(&ts, nullptr);
}
