// How fast the pumps move bytes to a file and to a FIFO, and what a busy printer costs.
//
// lpt_bench [MB]: MB (default 512) per throughput run. Prints one line per figure.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fakes/printer_fake.h"
#include "lpt/lpt.h"
#include "platform/attention.h"
#include "platform/sleep.h"
#include "printers/printer.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int16_t FRAME = 1504;  // bytes of print data in one full frame
constexpr int TICK_US = 54925;   // µs between BIOS ticks
constexpr int BUSY_SECONDS = 5;  // s a printer stays busy in the CPU runs

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

double cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void clear_ports() {
    for (int i = 0; i < 3; ++i) {
        printer_install(i, nullptr);
        print_left[i] = -1;
    }
    lpt_load_ports();
}

bool configure(int port, const std::string& dev) {
    std::string err;
    if (!printer_configure(port, dev, err)) {
        std::fprintf(stderr, "lpt_bench: %s\n", err.c_str());
        return false;
    }
    lpt_load_ports();
    return true;
}

// Feeds `total` bytes through port 0 the way the main loop does: a frame at a time,
// the next one as soon as the pump has finished the last.
double run(void (*pump)(), std::vector<uint8_t>& frame, std::size_t total) {
    std::size_t sent = 0;
    auto t0 = clock_type::now();
    while (sent < total) {
        print_ptr[0] = frame.data();
        print_left[0] = static_cast<int16_t>(frame.size());
        while (print_left[0] > 0) pump();
        print_left[0] = -1;
        sent += frame.size();
    }
    while (printer_pending()) {
        sleep_wait(5);
        pump();
    }
    return total / seconds_since(t0) / 1e6;
}

void throughput_null(std::size_t total) {
    std::vector<uint8_t> frame(FRAME, 'x');
    for (void (*pump)() : {lpt_pump_one, lpt_pump_all}) {
        if (!configure(0, "/dev/null")) return;
        double mb = run(pump, frame, total);
        clear_ports();
        std::printf("%s to /dev/null: %.0f MB/s\n",
                    pump == lpt_pump_one ? "lpt_pump_one" : "lpt_pump_all", mb);
    }
}

void throughput_file(const std::string& dir, std::size_t total) {
    std::vector<uint8_t> frame(FRAME);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    struct {
        const char* name;
        void (*pump)();
    } pumps[] = {{"lpt_pump_one", lpt_pump_one}, {"lpt_pump_all", lpt_pump_all}};
    for (auto& p : pumps) {
        std::string path = dir + "/sink.prn";
        unlink(path.c_str());
        if (!configure(0, path)) return;
        double mb = run(p.pump, frame, total);
        clear_ports();
        unlink(path.c_str());
        std::printf("%s to a file: %.0f MB/s (%zu MB in %d-byte frames)\n", p.name, mb, total >> 20,
                    FRAME);
    }
}

void throughput_fifo(const std::string& dir, std::size_t total) {
    std::string path = dir + "/sink.fifo";
    mkfifo(path.c_str(), 0600);
    std::vector<uint8_t> frame(FRAME, 'x');
    for (void (*pump)() : {lpt_pump_one, lpt_pump_all}) {
        pid_t child = fork();
        if (child == 0) {
            int fd = open(path.c_str(), O_RDONLY);
            static char buf[1 << 16];
            while (read(fd, buf, sizeof buf) > 0) {
            }
            _exit(0);
        }
        if (!configure(0, path)) return;
        while (lpt_init(0) == 0) usleep(1000);  // until the reader has opened its end
        double mb = run(pump, frame, total);
        clear_ports();  // closing our end ends the reader
        waitpid(child, nullptr, 0);
        std::printf("%s to a FIFO drained by another process: %.0f MB/s\n",
                    pump == lpt_pump_one ? "lpt_pump_one" : "lpt_pump_all", mb);
    }
    unlink(path.c_str());
}

// The main loop around a pump while its printer stays busy; the tick source raises
// attention every tick and the loop goes straight back to the pump.
void busy_cpu(const char* what, void (*pump)()) {
    std::atomic<bool> stop{false};
    std::thread ticks([&] {
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(TICK_US));
            attention_set();
        }
    });
    static uint8_t data[FRAME];
    double c0 = cpu_seconds();
    auto t0 = clock_type::now();
    long calls = 0;
    while (seconds_since(t0) < BUSY_SECONDS) {
        print_ptr[0] = data;
        print_left[0] = FRAME;
        attention.store(0);
        pump();
        ++calls;
    }
    double wall = seconds_since(t0);
    double cpu = cpu_seconds() - c0;
    stop.store(true);
    ticks.join();
    std::printf("%s, %s: %.2f%% of a core over %.1f s (%ld pump calls)\n", what,
                pump == lpt_pump_one ? "lpt_pump_one" : "lpt_pump_all", 100 * cpu / wall, wall,
                calls);
}

// Time from attention_set in another thread until a waiting pump has returned.
void attention_latency() {
    printer_fake* f = printer_install_fake(0);
    f->status = PRINTER_BUSY;
    lpt_load_ports();
    static uint8_t data[FRAME];
    std::vector<double> us;
    for (int i = 0; i < 50; ++i) {
        print_ptr[0] = data;
        print_left[0] = FRAME;
        attention.store(0);
        std::atomic<int64_t> raised{0};
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(3 + i % 7));
            raised.store(clock_type::now().time_since_epoch().count());
            attention_set();
        });
        lpt_pump_one();
        int64_t back = clock_type::now().time_since_epoch().count();
        t.join();
        us.push_back((back - raised.load()) / 1000.0);
    }
    double worst = 0, sum = 0;
    for (double u : us) {
        sum += u;
        if (u > worst) worst = u;
    }
    clear_ports();
    std::printf("return after attention while waiting: mean %.0f us, worst %.0f us (50 runs)\n",
                sum / us.size(), worst);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    std::size_t total = mb << 20;
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/lpt_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;

    throughput_null(total);
    throughput_file(dir, total);
    throughput_fifo(dir, total);

    printer_fake* f = printer_install_fake(0);
    f->status = PRINTER_BUSY;
    lpt_load_ports();
    busy_cpu("fake printer never ready", lpt_pump_one);
    busy_cpu("fake printer never ready", lpt_pump_all);
    clear_ports();

    // A FIFO whose reader reads nothing: the pipe and the block fill, then it is busy.
    std::string path = dir + "/stuck.fifo";
    mkfifo(path.c_str(), 0600);
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (configure(0, path) && lpt_init(0)) {
        busy_cpu("FIFO nobody reads", lpt_pump_one);
        busy_cpu("FIFO nobody reads", lpt_pump_all);
    }
    clear_ports();
    close(reader);
    unlink(path.c_str());

    attention_latency();
    rmdir(dir.c_str());
    return 0;
}
