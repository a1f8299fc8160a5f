// Prints the tick source's rate and processor time over a few seconds, and the cost of
// one kbd_peek headless and on a pseudo-terminal (the check runs once per main-loop pass).
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "console/key_check.h"
#include "pc/vectors.h"
#include "platform/terminal.h"
#include "platform/tick_source.h"

namespace {

constexpr int TICK_SECONDS = 5;  // s of ticks to count
constexpr int PEEKS = 200000;    // key checks per measurement
// The PC timer's input clock divided by its full 16-bit count, about 18.2065 Hz.
constexpr double TICK_HZ = 1193182.0 / 65536.0;

std::atomic<long> ticks{0};
void count_tick() {
    ++ticks;
}

// User plus system time of the whole process, so the work of its other threads is counted as well.
double cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The mean over PEEKS calls, loop overhead included: 10 ms for the 200000 calls gives 50 ns.
double ns_per_peek() {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < PEEKS; ++i) kbd_peek();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / PEEKS;
}

}  // namespace

int main() {
    // The handler goes in before the source starts, so that the first tick is counted too.
    pc_set_vector(TIMER_TICK_VECTOR, count_tick);
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    if (!tick_source_start()) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(TICK_SECONDS));
    long n = ticks.load();
    // Taken right after the count and before the stop, so that the time needed for stopping does
    // not lower the rate. The processor time is read after the stop and does include it.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    tick_source_stop();
    double cpu = cpu_seconds() - cpu0;
    // About 91 ticks fall into 5 s, so one tick more or less moves the rate by 0.2 Hz. The cost is
    // per second of wall time: 2 ms over 5 s prints as 0.4 ms/s.
    std::printf("tick source: %ld ticks in %.3f s = %.4f Hz (nominal %.4f); cpu %.3f ms/s\n", n,
                wall, n / wall, TICK_HZ, cpu / wall * 1e3);

    std::printf("kbd_peek headless: %.1f ns\n", ns_per_peek());

    int master, slave;
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
        std::perror("openpty");
        return 1;
    }
    std::atomic<bool> done{false};
    // Reads away whatever is written to the slave side; without a reader the pseudo-terminal's
    // buffer could fill and block the writer.
    std::thread drain([&] {
        char buf[4096];
        while (!done.load()) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && read(master, buf, sizeof buf) <= 0) break;
        }
    });
    if (terminal_start_on(slave, slave, "xterm")) {
        std::printf("kbd_peek on a terminal, no key waiting: %.1f ns\n", ns_per_peek());
        terminal_stop();
    }
    // Only after terminal_stop, so that its output is still drained. The join comes before the
    // closes because the thread polls and reads master.
    done = true;
    drain.join();
    close(master);
    close(slave);
    return 0;
}
