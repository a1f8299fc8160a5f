// How fast a print job goes with one frame in flight: the client against a station
// that acknowledges every frame at once, both on a virtual segment of their own.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "attach/segment.h"
#include "client/attachment_link.h"
#include "client/print_job.h"

namespace {

constexpr std::size_t JOB_BYTES = 8 * 1024 * 1024;  // bytes

class zero_source : public print_source {
  public:
    // Hands out the job in pieces of at most cap bytes. at_ never passes JOB_BYTES, so the
    // subtraction cannot wrap, and once all 8388608 bytes are given n is 0, which ends the data.
    ssize_t fill(uint8_t* buf, std::size_t cap, std::string&) override {
        std::size_t n = std::min(cap, JOB_BYTES - at_);
        std::memset(buf, 'x', n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    long long total() const override { return JOB_BYTES; }

  private:
    std::size_t at_ = 0;
};

}  // namespace

// Opens two stations on one segment, lets a thread play the server, and times run_print on this
// thread. The clock starts after both stations exist, so setup is not part of the figures.
int main() {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("print-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    // Set while the process still has a single thread, because setenv must not run beside readers
    // of the environment.
    setenv("PKTDRV_DIR", dir.c_str(), 1);

    std::string err;
    // The 0x02 in the first byte marks a locally administered unicast address. The two differ only
    // in the last byte.
    station_addr server_addr = {0x02, 0, 0, 0, 0x0b, 0x01};
    station_addr client_addr = {0x02, 0, 0, 0, 0x0b, 0x02};
    auto server = open_segment("bench", &server_addr, err);
    auto client_att = open_segment("bench", &client_addr, err);
    if (!server || !client_att) {
        std::fprintf(stderr, "print_bench: %s\n", err.c_str());
        fs::remove_all(dir);
        return 1;
    }
    std::atomic<bool> done{false};
    // Answers each received frame straight away with an ACK built from that frame's own header,
    // without looking at its type or payload. The poll's 10 ms limit bounds how long the thread
    // takes to notice done when no frames come.
    std::thread acker([&] {
        uint8_t f[FRAME_MAX], reply[ACK_SEND_LEN];
        std::string e;
        while (!done) {
            ssize_t n = server->receive(f, sizeof f, e);
            if (n <= 0) {
                pollfd p{server->fd(), POLLIN, 0};
                poll(&p, 1, 10);
                continue;
            }
            frame_reply_header(reply, sizeof reply, f, server_addr.data(), ACK, 0);
            server->send(reply, sizeof reply, e);
        }
    });
    auto client = make_attachment_link(std::move(client_att));
    zero_source src;
    print_job job;
    job.server = server_addr;
    job.first_seq = 1;
    client_limits limits;
    print_outcome outcome;
    auto start = std::chrono::steady_clock::now();
    client_status st = run_print(*client, job, src, limits, nullptr, stderr, outcome, err);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Stop and join come before the status check: returning with the thread still joinable would
    // end the process through std::terminate, and the thread uses server until it leaves its loop.
    done = true;
    acker.join();
    fs::remove_all(dir);
    if (st != ST_OK) {
        std::fprintf(stderr, "print_bench: %s\n", err.c_str());
        return 1;
    }
    std::printf("print over a virtual segment, one frame in flight: %llu bytes in %u frames\n",
                static_cast<unsigned long long>(outcome.acked), outcome.frames);
    // With one frame in flight the time per frame is the round trip, so the last two figures are
    // inverses: 10000 frames/s is 100 us each. MB here is 10^6 bytes.
    std::printf("  %.1f MB/s, %.0f frames/s, %.1f us per frame round trip\n",
                outcome.acked / secs / 1e6, outcome.frames / secs, secs / outcome.frames * 1e6);
    return 0;
}
