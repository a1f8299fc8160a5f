// Measuring helpers for the end-to-end benchmark, on a raw interface:
//   frame_probe ack IF SERVER_MAC PORT COUNT INTERVAL_US   ACK round trips of small frames
//   frame_probe echo IF                                    sends every frame back
//   frame_probe ping IF PEER_MAC COUNT                     1514-byte ping-pong rate
//   frame_probe floor IF PEER_MAC COUNT INTERVAL_US        round trips of ack's frames
//                                                          against echo: the machine's floor
//   frame_probe drain FIFO BYTES_PER_S                     reads a FIFO slowly
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "attach/raw_socket.h"
#include "proto/frame.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint16_t PING_TYPE = 0x88B5;  // local experimental EtherType
constexpr int ANSWER_MS = 200;          // a frame not answered by then counts as lost

// Wants six hexadecimal fields separated by colons. If fewer match, it returns false and leaves
// the address as it was.
bool parse_mac(const char* text, station_addr& a) {
    unsigned v[6];
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i) a[i] = static_cast<uint8_t>(v[i]);
    return true;
}

// Ends the process with status 1 on failure, so callers use the result without a check. Status 2
// is kept for wrong arguments.
std::unique_ptr<attachment> open_or_die(const char* ifname) {
    std::string err;
    auto a = open_interface(ifname, err);
    if (!a) {
        std::fprintf(stderr, "frame_probe: %s\n", err.c_str());
        std::exit(1);
    }
    return a;
}

// Waits up to `ms` for a frame that `want` accepts; its length, or 0.
template <class F>
ssize_t await(attachment& a, uint8_t* buf, std::size_t cap, int ms, F want) {
    // One fixed deadline for the whole call: frames that want rejects are dropped and do not start
    // the wait anew.
    auto until = clock_type::now() + std::chrono::milliseconds(ms);
    std::string err;
    for (;;) {
        ssize_t n = a.receive(buf, cap, err);
        if (n > 0 && want(buf, static_cast<std::size_t>(n))) return n;
        if (n > 0) continue;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now());
        // The rest is cut to whole milliseconds, so with 0.7 ms left this already gives up instead
        // of polling with a timeout of 0.
        if (left.count() <= 0) return 0;
        pollfd p{a.fd(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
}

// Sends one small print frame at a time and times its answer. A sequence number is repeated until
// it is acknowledged, so the count of samples equals COUNT at the end, while lost and held tell
// how many extra sends that took.
int ack(int argc, char** argv) {
    if (argc != 7) return 2;
    auto a = open_or_die(argv[2]);
    station_addr server;
    if (!parse_mac(argv[3], server)) return 2;
    // Ports count from 1 on the command line and from 0 in the command byte: PORT 2 sends
    // PRINT_DATA + 1.
    int port = std::atoi(argv[4]) - 1;
    int count = std::atoi(argv[5]);
    auto interval = std::chrono::microseconds(std::atoi(argv[6]));
    station_addr me = a->address();

    std::vector<uint8_t> f(FRAME_HEADER + 100, 'p');
    set_frame_dest(f.data(), server.data());
    set_frame_src(f.data(), me.data());
    set_frame_type(f.data(), FRAME_TYPE);
    set_frame_cmd(f.data(), static_cast<uint8_t>(PRINT_DATA + port));
    set_frame_len(f.data(), 100);
    std::vector<double> rtt_us;
    int lost = 0, held = 0;
    uint8_t buf[2048];
    std::string err;
    auto next = clock_type::now();
    for (uint32_t seq = 1; seq <= static_cast<uint32_t>(count);) {
        std::this_thread::sleep_until(next);
        // The schedule is absolute, not a pause after each answer. If a round trip takes 3000 us
        // at an interval of 1000 us, the next sends go out at once until the schedule is caught
        // up.
        next += interval;
        set_frame_seq(f.data(), seq);
        auto t0 = clock_type::now();
        if (!a->send(f.data(), f.size(), err)) {
            std::fprintf(stderr, "frame_probe: %s\n", err.c_str());
            return 1;
        }
        ssize_t n = await(*a, buf, sizeof buf, ANSWER_MS, [&](const uint8_t* r, std::size_t len) {
            // The length is tested first because the fields after it are read from the header.
            // Comparing seq drops late answers to earlier frames.
            return len >= FRAME_HEADER && frame_type(r) == FRAME_TYPE &&
                   std::memcmp(frame_dest(r), me.data(), 6) == 0 && frame_seq(r) == seq;
        });
        auto t1 = clock_type::now();
        if (n == 0) {
            ++lost;  // sent again with the same seq: a repeat is acknowledged again
            continue;
        }
        // The server answered but did not take the data, so seq stays and the same frame goes out
        // again at the next slot. Such answers are left out of the round-trip times.
        if (frame_cmd(buf) == HOLD || frame_cmd(buf) == BUSY) {
            ++held;
            continue;
        }
        rtt_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        ++seq;
    }
    // An empty frame ends the job, so that the port is free again soon.
    set_frame_len(f.data(), 0);
    // The number after the last acknowledged one, so that the closing frame continues the
    // sequence. Its length field of 0 makes it empty, not the number of bytes sent, and no answer
    // is awaited.
    set_frame_seq(f.data(), static_cast<uint32_t>(count) + 1);
    a->send(f.data(), FRAME_MIN, err);
    std::sort(rtt_us.begin(), rtt_us.end());
    // Needs sorted samples and at least one of them, since size() - 1 would wrap on an empty
    // vector; it is called only after the check below. The index is rounded down: with 1000
    // samples p50 is element 499 and p99 element 989.
    auto pct = [&](double q) { return rtt_us[static_cast<std::size_t>(q * (rtt_us.size() - 1))]; };
    if (rtt_us.empty()) {
        std::printf("no ACK\n");
        return 1;
    }
    std::printf("acks %zu lost %d held %d p50_us %.1f p99_us %.1f max_us %.1f\n", rtt_us.size(),
                lost, held, pct(0.5), pct(0.99), rtt_us.back());
    return 0;
}

// Runs until the process is ended. A second without a matching frame merely starts the next wait.
int echo(int argc, char** argv) {
    if (argc != 3) return 2;
    auto a = open_or_die(argv[2]);
    uint8_t buf[2048];
    std::string err;
    for (;;) {
        ssize_t n = await(*a, buf, sizeof buf, 1000, [](const uint8_t* r, std::size_t len) {
            // 14 bytes are a whole Ethernet header, so bytes 12 and 13 can be read. The type is
            // stored high byte first: 0x88 << 8 | 0xB5 is 0x88B5.
            return len >= 14 && (r[12] << 8 | r[13]) == PING_TYPE;
        });
        if (n <= 0) continue;
        // Swaps destination and source and leaves the rest alone. ping and floor_rtt rely on that,
        // as they recognise their frame by the counter at offset 14.
        uint8_t tmp[6];
        std::memcpy(tmp, buf, 6);
        std::memcpy(buf, buf + 6, 6);
        std::memcpy(buf + 6, tmp, 6);
        a->send(buf, static_cast<std::size_t>(n), err);
    }
}

// Sends full-size frames back to back, each after the answer to the one before or after ANSWER_MS
// without one. Unlike ack it never repeats a frame.
int ping(int argc, char** argv) {
    if (argc != 5) return 2;
    auto a = open_or_die(argv[2]);
    station_addr peer;
    if (!parse_mac(argv[3], peer)) return 2;
    int count = std::atoi(argv[4]);
    station_addr me = a->address();
    std::vector<uint8_t> f(FRAME_MAX, 0x5A);
    std::memcpy(f.data(), peer.data(), 6);
    std::memcpy(f.data() + 6, me.data(), 6);
    f[12] = PING_TYPE >> 8;
    f[13] = PING_TYPE & 0xFF;
    uint8_t buf[2048];
    std::string err;
    int answered = 0;
    auto t0 = clock_type::now();
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
        // The counter is in the host's byte order, which is enough because only this process
        // compares it with the echo.
        std::memcpy(f.data() + 14, &i, 4);
        a->send(f.data(), f.size(), err);
        ssize_t n = await(*a, buf, sizeof buf, ANSWER_MS, [&](const uint8_t* r, std::size_t len) {
            // An echo that arrives after its wait has ended carries an older counter and is
            // ignored here, so it cannot count for a later frame.
            return len == FRAME_MAX && std::memcmp(r, me.data(), 6) == 0 &&
                   std::memcmp(r + 14, &i, 4) == 0;
        });
        answered += n > 0;
    }
    // Waits for lost frames are part of this time: five of them add a whole second and pull the
    // rate down.
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    // The payload is counted in one direction only, DATA_MAX bytes for each answered frame, though
    // the echo carries it back as well.
    std::printf("frames %d answered %d seconds %.3f round_trips_per_s %.0f payload_MB_per_s %.2f\n",
                count, answered, s, answered / s, answered * double(DATA_MAX) / s / 1e6);
    return 0;
}

// The same frames at the same pace as ack, answered by a bare echo: what any responder
// on this machine and pair could reach.
int floor_rtt(int argc, char** argv) {
    if (argc != 6) return 2;
    auto a = open_or_die(argv[2]);
    station_addr peer;
    if (!parse_mac(argv[3], peer)) return 2;
    int count = std::atoi(argv[4]);
    auto interval = std::chrono::microseconds(std::atoi(argv[5]));
    station_addr me = a->address();
    // As long as the frame ack sends, so that the two modes' times can be compared. Only the
    // header and the counter differ.
    std::vector<uint8_t> f(FRAME_HEADER + 100, 'p');
    std::memcpy(f.data(), peer.data(), 6);
    std::memcpy(f.data() + 6, me.data(), 6);
    f[12] = PING_TYPE >> 8;
    f[13] = PING_TYPE & 0xFF;
    std::vector<double> rtt_us;
    uint8_t buf[2048];
    std::string err;
    int lost = 0;
    auto next = clock_type::now();
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
        std::this_thread::sleep_until(next);
        next += interval;
        std::memcpy(f.data() + 14, &i, 4);
        auto t0 = clock_type::now();
        a->send(f.data(), f.size(), err);
        ssize_t n = await(*a, buf, sizeof buf, ANSWER_MS, [&](const uint8_t* r, std::size_t len) {
            return len == f.size() && std::memcmp(r, me.data(), 6) == 0 &&
                   std::memcmp(r + 14, &i, 4) == 0;
        });
        auto t1 = clock_type::now();
        if (n == 0) {
            // The loop moves on to the next counter instead of sending again, so here answers and
            // lost add up to COUNT.
            ++lost;
            continue;
        }
        rtt_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (rtt_us.empty()) {
        std::printf("no answer\n");
        return 1;
    }
    std::sort(rtt_us.begin(), rtt_us.end());
    auto pct = [&](double q) { return rtt_us[static_cast<std::size_t>(q * (rtt_us.size() - 1))]; };
    std::printf("answers %zu lost %d p50_us %.1f p99_us %.1f max_us %.1f\n", rtt_us.size(), lost,
                pct(0.5), pct(0.99), rtt_us.back());
    return 0;
}

// Plays a slow printer: reads a chunk, then sleeps until the next one is due.
int drain(int argc, char** argv) {
    if (argc != 4) return 2;
    // Opening a FIFO for reading blocks until some process opens it for writing.
    int fd = open(argv[2], O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "frame_probe: open %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    double rate = std::atof(argv[3]);    // bytes per second
    constexpr std::size_t CHUNK = 4096;  // bytes per read
    // The time one chunk may take: at 40960 bytes per second, 4096 bytes last 0.1 s. A shorter
    // read waits the full step too, so small writes drain more slowly than the given rate.
    auto step = std::chrono::duration<double>(CHUNK / rate);
    auto next = clock_type::now();
    char buf[CHUNK];
    for (;;) {
        // End of file, when the last writer has closed the FIFO, and a read error both end the run
        // with status 0.
        if (read(fd, buf, sizeof buf) <= 0) return 0;
        next += std::chrono::duration_cast<clock_type::duration>(step);
        std::this_thread::sleep_until(next);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    // Stays 2 for an unknown or absent mode, and the modes return 2 for bad arguments, so both
    // lead to the usage line.
    int r = 2;
    if (mode == "ack") r = ack(argc, argv);
    if (mode == "echo") r = echo(argc, argv);
    if (mode == "ping") r = ping(argc, argv);
    if (mode == "floor") r = floor_rtt(argc, argv);
    if (mode == "drain") r = drain(argc, argv);
    if (r == 2) std::fprintf(stderr, "usage: see the opening comment of frame_probe.cpp\n");
    return r;
}
