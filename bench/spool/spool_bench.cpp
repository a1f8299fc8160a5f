// What the spool costs per accepted frame: the append of a record (head, CRC and 1,493
// data bytes, the longest frame's; a copy into the mapped file) and the printer's mark,
// beside the server's budget per frame (1 s of processor per 100 MB printed) and beside
// an fdatasync per frame, which this server does not make. Usage: spool_bench [DIR] (default /tmp).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "spool/spool.h"

namespace {

constexpr std::size_t FRAME_DATA = 1493;  // data bytes of the longest frame
constexpr int FRAMES = 50000;             // about 75 MB
constexpr int SYNCED_FRAMES = 300;
constexpr double BUDGET_US = 1e6 / (100e6 / FRAME_DATA);  // 1 s per 100 MB, per frame

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double cpu_s() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

}  // namespace

int main(int argc, char** argv) {
    std::string base = argc > 1 ? argv[1] : "/tmp";
    std::string dir = base + "/tv-spool-bench-" + std::to_string(getpid());
    if (std::string e = spool_prepare(dir); !e.empty()) {
        std::fprintf(stderr, "spool_bench: %s\n", e.c_str());
        return 1;
    }
    std::vector<uint8_t> frame(FRAME_DATA);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint8_t owner[6] = {2, 0, 0, 0, 0, 1};

    double t0 = now_s(), c0 = cpu_s();
    volatile uint32_t sink = 0;
    for (int i = 0; i < FRAMES; ++i) sink = sink + spool_crc32(frame.data(), frame.size());
    double crc_us = (now_s() - t0) * 1e6 / FRAMES;

    spool_job j;
    if (std::string e = spool_create(dir, 0, 1, owner, "bench", j); !e.empty()) {
        std::fprintf(stderr, "spool_bench: %s\n", e.c_str());
        return 1;
    }
    t0 = now_s();
    c0 = cpu_s();
    for (int i = 0; i < FRAMES; ++i) {
        if (std::string e = spool_append(j, static_cast<uint32_t>(i), frame.data(), frame.size());
            !e.empty()) {
            std::fprintf(stderr, "spool_bench: %s\n", e.c_str());
            return 1;
        }
        // The printer's mark follows about once per 64 KB block.
        if (i % 44 == 0) spool_mark(j, j.data);
    }
    double wall = now_s() - t0, cpu = cpu_s() - c0;
    spool_remove(j);

    spool_job s;
    spool_create(dir, 0, 2, owner, "bench", s);
    double t1 = now_s();
    for (int i = 0; i < SYNCED_FRAMES; ++i) {
        spool_append(s, static_cast<uint32_t>(i), frame.data(), frame.size());
        fdatasync(s.fd);
    }
    double synced_us = (now_s() - t1) * 1e6 / SYNCED_FRAMES;
    spool_remove(s);
    std::filesystem::remove_all(dir);

    double per_frame = wall * 1e6 / FRAMES;
    std::printf("spool in %s, %d frames of %zu bytes\n", base.c_str(), FRAMES, FRAME_DATA);
    std::printf("%-40s %8.2f us   (limit: a small part of %.1f us, the budget per frame)\n",
                "CRC-32 per frame", crc_us, BUDGET_US);
    std::printf("%-40s %8.2f us   (limit: a small part of %.1f us)\n",
                "append per frame (copy + CRC + mark)", per_frame, BUDGET_US);
    std::printf("%-40s %8.2f us\n", "processor per frame", cpu * 1e6 / FRAMES);
    std::printf("%-40s %8.0f MB/s\n", "append rate", FRAMES * FRAME_DATA / wall / 1e6);
    std::printf("%-40s %8.2f s\n", "processor per 100 MB for the spool",
                cpu * 100e6 / (FRAMES * FRAME_DATA));
    std::printf("%-40s %8.0f us   (not done: for contrast)\n", "append + fdatasync per frame",
                synced_us);
    return 0;
}
