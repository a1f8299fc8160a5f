// Round trips of a 1514-byte frame answered by a 60-byte one over a veth pair between two
// network namespaces: first against a bare raw-socket responder, then against a program
// behind `pktdrv --interface`, which reads the socket the driver passed it in its own
// main thread, and last against the same program with the frames relayed through the
// driver process (`--relay`). Prints the rates, p50 and p99, and their ratios. Needs root.
//
// pktdrv_bench [--capture | --bare] [ROUNDS]   (--capture: also pktdrv writing a pcap file;
// --bare: the bare responder alone, for benchmarks that need the limit often)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/attention.h"
#include "platform/pd_transport.h"
#include "platform/sleep.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint16_t BENCH_TYPE = 0x8086;
constexpr int BIG = 1514;          // bytes of the question
constexpr int SMALL = 60;          // bytes of the answer
constexpr int WARMUP = 2000;       // round trips before measuring
constexpr int RECV_WAIT_MS = 200;  // ms before a frame counts as lost
// --capture: a third path, the driver writing what it passes to a pcap file.
bool capture = false;
bool bare_only = false;

std::string ns_a, ns_b, if_a, if_b;

int sh(const std::string& cmd) {
    return std::system(cmd.c_str());
}

void teardown() {
    sh("ip netns del " + ns_a + " 2>/dev/null");
    sh("ip netns del " + ns_b + " 2>/dev/null");
}

bool enter_ns(const std::string& ns) {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        std::perror(("setns " + ns).c_str());
        return false;
    }
    close(fd);
    return true;
}

int raw_socket(const std::string& ifname, uint8_t mac[6]) {
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(BENCH_TYPE));
    if (fd < 0) {
        std::perror("socket AF_PACKET");
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(BENCH_TYPE);
    sll.sll_ifindex = int(if_nametoindex(ifname.c_str()));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        std::perror("bind AF_PACKET");
        return -1;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (mac && ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return fd;
}

void make_frame(uint8_t* f, int n, const uint8_t* to, const uint8_t* from) {
    for (int i = 0; i < n; i++) f[i] = uint8_t(i);
    std::memcpy(f, to, 6);
    std::memcpy(f + 6, from, 6);
    f[12] = BENCH_TYPE >> 8;
    f[13] = BENCH_TYPE & 0xFF;
}

// The bare responder: answers every question on its raw socket.
[[noreturn]] void bare_responder() {
    if (!enter_ns(ns_b)) _exit(1);
    uint8_t me[6];
    int fd = raw_socket(if_b, me);
    if (fd < 0) _exit(1);
    uint8_t q[2048], a[SMALL];
    for (;;) {
        ssize_t n = recv(fd, q, sizeof q, 0);
        if (n != BIG) continue;
        make_frame(a, SMALL, q + 6, me);
        send(fd, a, SMALL, 0);
    }
}

// The program behind the driver: the receiver queues one frame and raises attention, the
// main thread sleeps in sleep_wait and answers with send_pkt, as the server does.
uint8_t slot[2048];
std::atomic<int> slot_state{0};  // 0 free, 1 lent, 2 full
uint8_t* bench_receiver(uint16_t ax, uint16_t, uint16_t cx, uint8_t*) {
    if (ax == 0) {
        int free = 0;
        if (cx > sizeof slot || !slot_state.compare_exchange_strong(free, 1)) return nullptr;
        return slot;
    }
    slot_state = 2;
    attention_set();
    return nullptr;
}

uint16_t call(uint8_t fn, pd_regs regs, const uint8_t* data, uint16_t len, pd_call_out& out,
              pd_receiver_fn r = nullptr) {
    pd_call_in in;
    in.regs = regs;
    in.regs.ax = uint16_t(fn << 8 | (regs.ax & 0xFF));
    in.data = data;
    in.data_len = len;
    in.receiver = r;
    pd_get_transport().call(0x60, in, out);
    return out.carry ? uint16_t(out.regs.dx >> 8) : 0;
}

[[noreturn]] void driver_responder() {
    static pd_call_out out;
    uint8_t type[2] = {BENCH_TYPE >> 8, BENCH_TYPE & 0xFF};
    if (call(PD_ACCESS_TYPE, {1, 0xFFFF, 2, 0}, type, 2, out, bench_receiver)) {
        std::fprintf(stderr, "access_type failed: %d\n", out.regs.dx >> 8);
        _exit(1);
    }
    uint16_t h = out.regs.ax;
    if (call(PD_GET_ADDRESS, {0, h, 6, 0}, nullptr, 0, out)) _exit(1);
    uint8_t me[6];
    std::memcpy(me, out.data, 6);
    std::printf("ready\n");
    std::fflush(stdout);
    uint8_t a[SMALL];
    for (;;) {
        sleep_wait(-1);
        if (!attention) continue;
        attention = 0;
        if (slot_state != 2) continue;
        make_frame(a, SMALL, slot + 6, me);
        slot_state = 0;
        call(PD_SEND_PKT, {0, 0, SMALL, 0}, a, SMALL, out);
    }
}

struct figures {
    double rate;  // round trips a second
    double p50_us, p99_us;
    int lost;
};

figures ping(int fd, const uint8_t* to, const uint8_t* from, int rounds) {
    uint8_t q[BIG], a[2048];
    make_frame(q, BIG, to, from);
    std::vector<double> rt;
    rt.reserve(rounds);
    int lost = 0;
    clock_type::time_point start{};
    for (int i = 0; i < WARMUP + rounds; i++) {
        if (i == WARMUP) start = clock_type::now();
        auto t0 = clock_type::now();
        send(fd, q, BIG, 0);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, RECV_WAIT_MS) <= 0) {
                lost++;
                send(fd, q, BIG, 0);
                continue;
            }
            ssize_t n = recv(fd, a, sizeof a, 0);
            if (n == SMALL) break;
        }
        if (i >= WARMUP)
            rt.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    std::sort(rt.begin(), rt.end());
    return {rounds / secs, rt[rt.size() / 2], rt[rt.size() * 99 / 100], lost};
}

double cpu_us(const rusage& ru) {
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec +
           ru.ru_stime.tv_usec;
}

// Ends the responder `pid` and tells its processor time per round trip of `rounds`
// (with the warm-up), the share of the cost that lies on the answering side.
double end_responder(pid_t pid, int rounds) {
    kill(pid, SIGKILL);
    rusage ru{};
    if (wait4(pid, nullptr, 0, &ru) != pid) return 0;
    return cpu_us(ru) / (WARMUP + rounds);
}

void print(const char* what, const figures& f) {
    std::printf("%-28s %9.0f round trips/s   p50 %7.1f us   p99 %7.1f us   lost %d\n", what, f.rate,
                f.p50_us, f.p99_us, f.lost);
}

pid_t spawn_line(const std::vector<std::string>& argv, int& out) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    close(p[1]);
    out = p[0];
    return pid;
}

// Forks `body` with its standard output on a pipe.
pid_t fork_line(void (*body)(), int& out) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        body();
        _exit(0);
    }
    close(p[1]);
    out = p[0];
    return pid;
}

bool wait_line(int fd) {
    char c;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 5000) > 0 && read(fd, &c, 1) == 1)
        if (c == '\n') return true;
    return false;
}

const uint8_t MAC_A[6] = {0x02, 0, 0, 0, 0, 0x0a};
const uint8_t MAC_B[6] = {0x02, 0, 0, 0, 0, 0x0b};

int measure(int rounds, const std::string& dir) {
    int out;
    pid_t bare = fork_line(bare_responder, out);
    if (bare < 0) return 1;
    if (!enter_ns(ns_a)) return 1;
    uint8_t me[6];
    int fd = raw_socket(if_a, me);
    if (fd < 0) return 1;
    // The bare responder binds its socket soon after the fork; lost questions are resent.
    figures b = ping(fd, MAC_B, MAC_A, rounds);
    double bare_cpu = end_responder(bare, rounds);

    std::printf("%d round trips of %d bytes answered by %d bytes, veth between namespaces\n",
                rounds, BIG, SMALL);
    print("bare raw sockets", b);
    std::printf("%-28s responder CPU %.1f us per round trip\n", "", bare_cpu);
    struct path {
        const char* what;
        std::vector<std::string> extra;
    };
    std::vector<path> paths = {{"program, its own socket", {}},
                               {"program, relayed by pktdrv", {"--relay"}}};
    if (bare_only) paths.clear();
    if (capture) paths.push_back({"relayed, pktdrv --capture", {"--capture", dir + "/bench.pcap"}});
    for (const auto& p : paths) {
        int drv_out, prog_out;
        std::vector<std::string> argv = {"ip",       "netns",       "exec", ns_b,
                                         PKTDRV_BIN, "--interface", if_b,   "--vector",
                                         "0x60",     "--foreground"};
        argv.insert(argv.end(), p.extra.begin(), p.extra.end());
        pid_t drv = spawn_line(argv, drv_out);
        if (drv < 0 || !wait_line(drv_out)) {
            std::fprintf(stderr, "pktdrv_bench: pktdrv did not start (driver directory %s)\n",
                         dir.c_str());
            return 1;
        }
        pid_t prog = fork_line(driver_responder, prog_out);
        bool ok = prog > 0 && wait_line(prog_out);
        if (ok) {
            figures d = ping(fd, MAC_B, MAC_A, rounds);
            print(p.what, d);
            std::printf("%-28s rate %.2f of bare, p50 %.2f of bare\n", "", d.rate / b.rate,
                        b.p50_us / d.p50_us);
        } else {
            std::fprintf(stderr, "pktdrv_bench: the responder did not start\n");
        }
        double prog_cpu = prog > 0 ? end_responder(prog, rounds) : 0;
        kill(drv, SIGTERM);
        rusage ru{};
        wait4(drv, nullptr, 0, &ru);
        if (ok) {
            std::printf("%-28s responder CPU %.1f us, its driver %.1f us per round trip\n", "",
                        prog_cpu, cpu_us(ru) / (WARMUP + rounds));
        }
        if (!ok) return 1;
    }
    return 0;
}

std::string mac_text(const uint8_t* m) {
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 50000;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--capture") == 0)
            capture = true;
        else if (std::strcmp(argv[i], "--bare") == 0)
            bare_only = true;
        else
            rounds = std::atoi(argv[i]);
    }
    if (rounds < 100) rounds = 100;
    if (geteuid() != 0) {
        std::fprintf(stderr, "pktdrv_bench: needs root (network namespaces, raw sockets)\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    std::string id = std::to_string(getpid());
    ns_a = "tvba" + id;
    ns_b = "tvbb" + id;
    if_a = "tba" + id;
    if_b = "tbb" + id;
    std::string dir = "/tmp/pktdrv-bench-" + id;
    int status = 1;
    if (sh("ip netns add " + ns_a) == 0 && sh("ip netns add " + ns_b) == 0 &&
        sh("ip link add " + if_a + " address " + mac_text(MAC_A) + " type veth peer name " + if_b +
           " address " + mac_text(MAC_B)) == 0 &&
        sh("ip link set " + if_a + " netns " + ns_a) == 0 &&
        sh("ip link set " + if_b + " netns " + ns_b) == 0 &&
        sh("ip -n " + ns_a + " link set " + if_a + " up") == 0 &&
        sh("ip -n " + ns_b + " link set " + if_b + " up") == 0 && mkdir(dir.c_str(), 0700) == 0) {
        setenv("PKTDRV_DIR", dir.c_str(), 1);
        // Frames sent before the kernel has seen the carrier are lost.
        for (int i = 0; i < 100; i++) {
            if (sh("ip -n " + ns_a + " -o link show " + if_a + " | grep -q 'state UP'") == 0 &&
                sh("ip -n " + ns_b + " -o link show " + if_b + " | grep -q 'state UP'") == 0)
                break;
            usleep(50000);
        }
        status = measure(rounds, dir);
    }
    teardown();
    sh("rm -rf " + dir);
    return status;
}
