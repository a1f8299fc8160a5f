// Test helpers: temp directories, child processes and the program side of the driver.
#include "tests/pktdrv/support.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "platform/attention.h"
#include "platform/sleep.h"

// Gives the end-to-end tests real processes to drive and a program side to talk to them.
// child::start forks and execs over pipes; start_driver and run build on it, and veth_pair issues
// its ip commands through run. pd makes one call through the system's transport, and pd_access and
// pd_address go through pd. Frames given to a keeper receiver are queued in one of four
// mutex-guarded mailboxes, from which next_frame takes them, sleeping in sleep_wait while there is
// none.
extern char** environ;

temp_dir::temp_dir() {
    std::string t = "/tmp/pktdrv-test-" + std::to_string(getpid()) + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated buffer.
    // When it fails, path stays empty, and the destructor then removes nothing.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path = buf.data();
}

temp_dir::~temp_dir() {
    if (path.empty()) return;
    // FTW_DEPTH visits the contents before their directory, since remove fails on a directory that
    // is not empty. FTW_PHYS does not follow links, so a link goes and its target stays.
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

child::~child() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    // start and wait_exit set pid to -1 once a child is reaped, so this never signals a number the
    // kernel may have given to another process.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool child::start(const std::vector<std::string>& argv, const std::string& err_file) {
    int po[2], pi[2], report[2];
    // Close-on-exec keeps these ends out of the program and of children started later; a stray
    // copy of a write end would hold back the end of file that readers wait for.
    if (pipe2(po, O_CLOEXEC) != 0) return false;
    if (pipe2(pi, O_CLOEXEC) != 0) return false;
    if (pipe2(report, O_CLOEXEC) != 0) return false;  // why the child could not start
    err_path = err_file;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        // A group of its own: a test may stop a driver, and should the run's group be
        // orphaned meanwhile (its shell gone), the kernel would continue every member with a
        // SIGHUP, which the driver takes as an order to end. And it dies with the test, also
        // when the test is killed at its timeout.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is only armed from the prctl on. Had the parent died before it, no
        // signal would come, so a changed parent pid ends the child here.
        if (getppid() != parent) _exit(127);
        bool ok = dup2(pi[0], 0) >= 0 && dup2(po[1], 1) >= 0;
        // With an empty err_file the child keeps the test's own standard error.
        if (ok && !err_file.empty()) {
            int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ok = e >= 0 && dup2(e, 2) >= 0;
        }
        // A successful exec closes report[1], and the parent reads end of file. A failed one
        // returns, and errno goes down the pipe.
        if (ok) execvp(args[0], args.data());
        int e = errno;
        ssize_t w = write(report[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: with report[1] open the read below
    // would never see end of file after a good exec, nor would read_line after the child's exit.
    close(po[1]);
    close(pi[0]);
    close(report[1]);
    out = po[0];
    in = pi[1];
    int e = 0;
    ssize_t got = -1;
    if (pid > 0) {
        do got = read(report[0], &e, sizeof e);
        while (got < 0 && errno == EINTR);
    }
    close(report[0]);
    // A whole int means the program never ran. The child is exiting with 127, so it is reaped here
    // and pid is cleared for the destructor.
    if (pid > 0 && got == ssize_t(sizeof e)) {
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    return pid > 0;
}

bool child::read_line(std::string& line, int ms) {
    line.clear();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The time left is worked out anew for each byte, so ms bounds the whole line. Reading
        // single bytes leaves whatever follows the newline in the pipe for the next call.
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count());
        if (left < 0) return false;
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        char c;
        if (read(out, &c, 1) != 1) return false;
        if (c == '\n') return true;
        line += c;
    }
}

// Tries about once a millisecond. The result is the raw wait status: exit code 3 comes back as 768
// (3 << 8), and 0 means a normal exit with code 0.
int child::wait_exit(int ms) {
    for (int i = 0; i <= ms; i++) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            pid = -1;
            return st;
        }
        usleep(1000);
    }
    return -1;
}

std::string child::errors() const {
    std::ifstream f(err_path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool start_driver(child& c, const std::vector<std::string>& args, const std::string& err_file,
                  std::string& line, const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.push_back(PKTDRV_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--foreground");
    return c.start(argv, err_file) && c.read_line(line, 5000);
}

int run(const std::vector<std::string>& argv, std::string* out) {
    child c;
    if (!c.start(argv, "")) return -1;
    // A command that reads its input sees the end at once. The field is reset because the
    // destructor would otherwise close the same number again, by then perhaps another file.
    close(c.in);
    c.in = -1;
    std::string all, line;
    while (c.read_line(line, 10000)) all += line + "\n";
    if (out) *out = all;
    return c.wait_exit(10000);
}

uint16_t pd(uint8_t vector, uint8_t function, pd_regs regs, const std::vector<uint8_t>& data,
            pd_call_out* out, pd_receiver_fn receiver) {
    pd_call_in in;
    // The function goes in the high byte and the caller's low byte stays: function 2 with ax 1
    // gives 0x0201. On carry the code is the high byte of dx, so 0x0500 returns 5.
    regs.ax = uint16_t(function << 8 | (regs.ax & 0xFF));
    in.regs = regs;
    in.data = data.empty() ? nullptr : data.data();
    in.data_len = uint16_t(data.size());
    in.receiver = receiver;
    pd_call_out o;
    pd_get_transport().call(vector, in, o);
    if (out) *out = o;
    return o.carry ? uint16_t(o.regs.dx >> 8) : 0;
}

uint16_t pd_access(uint8_t vector, const std::vector<uint8_t>& type, pd_receiver_fn receiver,
                   uint16_t& handle) {
    pd_call_out o;
    uint16_t r =
        pd(vector, PD_ACCESS_TYPE, {1, 0xFFFF, uint16_t(type.size()), 0}, type, &o, receiver);
    // On an error the caller's handle keeps its old value.
    if (r == 0) handle = o.regs.ax;
    return r;
}

std::vector<uint8_t> pd_address(uint8_t vector, uint16_t handle) {
    pd_call_out o;
    if (pd(vector, PD_GET_ADDRESS, {0, handle, 6, 0}, {}, &o) != 0) return {};
    return std::vector<uint8_t>(o.data, o.data + o.data_len);
}

namespace {

struct mailbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> frames;
    uint8_t area[1600];
};
mailbox boxes[4];

// A receiver is called twice per frame: with ax 0 it returns room for cx bytes or refuses with
// null (1514 fits, 1601 does not), then it gets the filled buffer. The bytes are copied out
// because the next frame reuses the area. The box is a template argument as a plain function
// pointer carries no context.
template <int B>
uint8_t* keep(uint16_t ax, uint16_t, uint16_t cx, uint8_t* ds_si) {
    mailbox& m = boxes[B];
    if (ax == 0) return cx <= sizeof m.area ? m.area : nullptr;
    {
        std::lock_guard g(m.mu);
        m.frames.emplace_back(ds_si, ds_si + cx);
    }
    m.cv.notify_all();
    return nullptr;
}

}  // namespace

pd_receiver_fn keeper(int box) {
    static const pd_receiver_fn fns[4] = {keep<0>, keep<1>, keep<2>, keep<3>};
    return fns[box];
}

bool next_frame(int box, std::vector<uint8_t>& frame, int ms) {
    mailbox& m = boxes[box];
    // Frames reach the receivers while this thread waits in sleep_wait, as in a program.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            // The lock ends with this block, before the sleep: receivers run during sleep_wait and
            // take the same mutex.
            std::lock_guard g(m.mu);
            if (!m.frames.empty()) {
                frame = std::move(m.frames.front());
                m.frames.pop_front();
                return true;
            }
        }
        // Rounding up turns 0.3 ms left into a wait of 1 ms, not a string of zero waits.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        attention.store(0);
        sleep_wait(int(left.count()));
    }
}

int refuser_offers = 0;

uint8_t* half_refuser(uint16_t ax, uint16_t, uint16_t, uint8_t*) {
    static uint8_t area[1600];
    if (ax != 0) return nullptr;
    // Offers 0, 2, 4 get the area and 1, 3, 5 are refused. Delivery calls return earlier and are
    // not counted.
    return refuser_offers++ % 2 ? nullptr : area;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void clear_box(int box) {
    std::lock_guard g(boxes[box].mu);
    boxes[box].frames.clear();
}

std::vector<uint8_t> make_frame(const std::vector<uint8_t>& to, const std::vector<uint8_t>& from,
                                uint16_t type, std::size_t n, uint8_t seed) {
    std::vector<uint8_t> f(n);
    // Byte i is seed + 7i modulo 256, so with seed 11 byte 14 is 109. The header then overwrites
    // the first 14 bytes, so n must be at least 14 and both addresses at least 6 bytes long.
    for (std::size_t i = 0; i < n; i++) f[i] = uint8_t(seed + i * 7);
    std::memcpy(f.data(), to.data(), 6);
    std::memcpy(f.data() + 6, from.data(), 6);
    f[12] = uint8_t(type >> 8);
    f[13] = uint8_t(type);
    return f;
}

veth_pair::veth_pair() {
    std::string id = std::to_string(getpid());
    ns_a = "tvpa" + id;
    ns_b = "tvpb" + id;
    if_a = "tva" + id;
    if_b = "tvb" + id;
    ok = ip({"netns", "add", ns_a}) && ip({"netns", "add", ns_b}) &&
         ip({"link", "add", if_a, "type", "veth", "peer", "name", if_b}) &&
         ip({"link", "set", if_a, "netns", ns_a}) && ip({"link", "set", if_b, "netns", ns_b});
    // No IPv6 on the pair: its neighbour and listener reports would be frames the tests'
    // counts never sent (the kernel sends them at random moments after the link is up).
    for (const auto& [ns, ifname] : {std::pair{ns_a, if_a}, std::pair{ns_b, if_b}}) {
        // The result is not checked, so a kernel without IPv6, which lacks this file, does not
        // spoil ok. It must come before the links go up.
        run({"ip", "netns", "exec", ns, "sh", "-c",
             "echo 1 >/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6"});
    }
    ok = ok && ip({"-n", ns_a, "link", "set", if_a, "up"}) &&
         ip({"-n", ns_b, "link", "set", if_b, "up"});
    // Until the kernel has seen the carrier (it may take it a second), frames are lost.
    ok = ok && eventually([&] { return is_up(ns_a, if_a) && is_up(ns_b, if_b); }, 5000);
}

bool veth_pair::is_up(const std::string& ns, const std::string& ifname) {
    std::string out;
    return run({"ip", "-n", ns, "-o", "link", "show", ifname}, &out) == 0 &&
           out.find("state UP") != std::string::npos;
}

veth_pair::~veth_pair() {
    // Deleting a namespace destroys the veth end inside it, and its peer goes with it.
    ip({"netns", "del", ns_a});
    ip({"netns", "del", ns_b});
}

bool veth_pair::ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return run(args) == 0;
}
