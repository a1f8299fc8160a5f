// lanhalt against a real pktdrv: removal, refusal while the type is held, no driver,
// and (as root) the station address set on a veth interface in a network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/pd.h"
#include "net/pd_helpers.h"
#include "net/pkt_buffer.h"
#include "pc/heap.h"
#include "pc/std_output.h"

// Runs the built lanhalt and pktdrv as separate processes and judges them from outside: by
// standard output, exit status, the driver's socket file and, in one test, the address the kernel
// reports for an interface. Each test gets its own directory through PKTDRV_DIR, which the child
// processes inherit, so the programs meet at the socket 0x60 inside it. The fixture keeps the
// driver's pid and ends it in TearDown; a test that has already reaped the driver sets the pid to
// -1. Waits are bounded by PATIENCE, so a hung program fails a test instead of blocking the run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PATIENCE = 5s;  // for a program to start or end

// Starts a program looked up on PATH, with its standard output on a pipe when out_fd is given. The
// caller then owns the read end and must reap the pid.
pid_t spawn(const std::vector<std::string>& args, int* out_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int p[2] = {-1, -1};
    if (out_fd) {
        // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on its standard
        // output does not carry the flag and stays open.
        if (pipe2(p, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (out_fd) {
        // The parent's write end must go, or the reader would never see end of file after the
        // child exits.
        close(p[1]);
        *out_fd = p[0];
    }
    return r == 0 ? pid : -1;
}

// Waits up to PATIENCE for `pid` to end: its wait status, or -1 when it did not.
int wait_end(pid_t pid) {
    // A pid whose status is returned here has been reaped, so it must not be waited for or
    // signalled again.
    auto until = std::chrono::steady_clock::now() + PATIENCE;
    int status;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

// exit_code also stays -1 when the program could not be started or was ended by a signal.
struct result {
    int exit_code = -1;  // -1: did not end in time
    std::string out;
};

// Runs a program to its end, reading its standard output.
result run(const std::vector<std::string>& args) {
    result r;
    int fd;
    pid_t pid = spawn(args, &fd);
    if (pid < 0) return r;
    // This deadline covers all the reading together, not each read; wait_end then starts a fresh
    // one, so a run can take up to twice PATIENCE.
    auto until = std::chrono::steady_clock::now() + PATIENCE;
    char buf[512];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, n);
    }
    // Closed before the wait, so that a program still writing after the deadline gets an error
    // instead of blocking on a full pipe.
    close(fd);
    int status = wait_end(pid);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return r;
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

// Polls until the path's existence equals `present`, so it serves both for a socket appearing and
// for one going away.
bool wait_for(const fs::path& p, bool present) {
    auto until = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(p) == present) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class LanhaltE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lanhalt-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr) << "mkdtemp: " << strerror(errno);
        dir = tmpl;
        // Set before anything is spawned, since spawn hands the children this process's
        // environment.
        setenv("PKTDRV_DIR", dir.c_str(), 1);
        // Pid and test name keep drivers of tests running side by side on separate segments.
        segment = "lanhalt-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        // Positive only while a driver is still to be reaped. SIGTERM comes first, and SIGKILL
        // only when the driver outlasts PATIENCE.
        if (driver > 0) {
            kill(driver, SIGTERM);
            if (wait_end(driver) == -1) {
                kill(driver, SIGKILL);
                waitpid(driver, nullptr, 0);
            }
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Starts a driver in the foreground and waits for its vector socket.
    void start_driver(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {PKTDRV_BIN, "--foreground"};
        if (extra.empty()) extra = {"--segment", segment};
        args.insert(args.end(), extra.begin(), extra.end());
        driver = spawn(args, nullptr);
        ASSERT_GT(driver, 0) << "posix_spawn " << PKTDRV_BIN;
        // The socket's appearance is the sign that the driver is up; lanhalt run before that could
        // find no driver.
        ASSERT_TRUE(wait_for(socket(), true)) << "the driver never made " << socket();
    }
    fs::path socket() const { return dir / "0x60"; }

    fs::path dir;
    std::string segment;
    pid_t driver = -1;
};

TEST_F(LanhaltE2e, RemovesTheDriver) {
    start_driver();
    pd_set_transport(nullptr);
    ASSERT_EQ(pd_find_driver(), 1);
    pd_info info{};
    ASSERT_EQ(driver_info(&info), 0);
    // Copied before lanhalt runs, because the expected message needs the name of a driver that is
    // gone by then.
    std::string name = info.driver_name;
    result r = run({LANHALT_BIN, "5", "bad"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Bad decnet address.\nDriver " + name + " removed from core.");
    int status = wait_end(driver);
    EXPECT_NE(status, -1) << "the driver is still running";
    // Already reaped: the pid may belong to another process by the time TearDown would signal it.
    if (status != -1) driver = -1;
    EXPECT_TRUE(wait_for(socket(), false)) << "the driver left its socket behind";
}

TEST_F(LanhaltE2e, RefusesWhileAnotherProgramHoldsTheType) {
    start_driver();
    // This process plays redirect: it holds the service's type.
    free_list = {};
    receive_queue = {};
    heap_init(4, sizeof(pkt_buffer));
    pool_fill(&free_list);
    pd_set_transport(nullptr);
    ASSERT_EQ(pd_find_driver(), 1);
    uint16_t handle = 0;
    ASSERT_EQ(pd_open(SERVICE_TYPE_WORD, pd_receiver, &handle), 1);

    result r = run({LANHALT_BIN, "5", "aa-00-04-00-12-34"});
    EXPECT_EQ(r.out,
              "Error : type_inuse\n"
              "Cannot make connection with server.\n"
              "Probably redirect is currently loaded.\n"
              "Unload with  'redirect off'");
    // 1 is the code of a removal and also of finding no driver, so a refusal needs a code that is
    // neither 1 nor 0.
    EXPECT_NE(r.exit_code, 1);
    EXPECT_NE(r.exit_code, 0);
    // With WNOHANG, 0 means the child exists and has not ended.
    EXPECT_EQ(waitpid(driver, nullptr, WNOHANG), 0) << "the driver ended";
    EXPECT_TRUE(fs::exists(socket()));
    EXPECT_EQ(release_type(handle), 0);

    // Once the type is free again the removal goes ahead.
    r = run({LANHALT_BIN});
    // The driver's pid is kept, so TearDown reaps it.
    EXPECT_EQ(r.exit_code, 1) << r.out;
}

TEST_F(LanhaltE2e, NoDriver) {
    // No driver was started, so the fresh directory holds no socket. The exit code equals that of
    // a removal; only the message tells them apart.
    result r = run({LANHALT_BIN, "5"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "No network driver to stop.");
}

// Network namespace and veth pair of this test, removed again whatever happens.
struct netns_pair {
    std::string ns, inside, outside;
    bool made = false;
    // The tag ends up in interface names, which Linux limits to 15 characters: with the
    // three-letter prefix it may have at most 12.
    explicit netns_pair(const std::string& tag)
        : ns("lanhalt" + tag), inside("lhi" + tag), outside("lho" + tag) {}
    ~netns_pair() {
        if (!made) return;
        // Deleting one end of a veth pair deletes the other too. Errors are hidden because a setup
        // that stopped early may have made neither the pair nor the namespace.
        sh("ip link del " + outside + " 2>/dev/null");
        sh("ip netns del " + ns + " 2>/dev/null");
    }
    static int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
    bool make() {
        // Set before the first command, so that a setup failing halfway is still cleaned up.
        made = true;
        // The order matters: the pair is created here, one end is moved into the namespace, and
        // only then is it brought up, since a move takes an interface down.
        return sh("ip netns add " + ns) == 0 &&
               sh("ip link add " + outside + " type veth peer name " + inside) == 0 &&
               sh("ip link set " + inside + " netns " + ns) == 0 &&
               sh("ip netns exec " + ns + " ip link set " + inside + " up") == 0 &&
               sh("ip link set " + outside + " up") == 0;
    }
    std::string address() const {
        // Read through ip netns exec, which mounts a /sys showing the namespace's own interfaces.
        // The result is empty when the command gives nothing.
        std::string cmd = "ip netns exec " + ns + " cat /sys/class/net/" + inside + "/address";
        std::string text;
        if (FILE* f = popen(cmd.c_str(), "r")) {
            char buf[64];
            while (fgets(buf, sizeof buf, f)) text += buf;
            pclose(f);
        }
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
};

TEST_F(LanhaltE2e, SetsTheAddressOfARealInterface) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespace and veth pair";
    netns_pair net(std::to_string(getpid()));
    ASSERT_TRUE(net.make()) << "could not set up namespace " << net.ns;
    // ip replaces itself with the command it runs, so this pid becomes the driver's own and can be
    // signalled and reaped like one from start_driver.
    driver = spawn(
        {"ip", "netns", "exec", net.ns, PKTDRV_BIN, "--foreground", "--interface", net.inside},
        nullptr);
    ASSERT_GT(driver, 0);
    ASSERT_TRUE(wait_for(socket(), true)) << "the driver never made " << socket();

    result r = run({"ip", "netns", "exec", net.ns, LANHALT_BIN, "0", "AA:00:04:00:12:34"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(r.out.ends_with(" removed from core.")) << r.out;
    // Given in upper case, read back in the kernel's lower-case form, after lanhalt has reported
    // the removal.
    EXPECT_EQ(net.address(), "aa:00:04:00:12:34");
    EXPECT_NE(wait_end(driver), -1) << "the driver is still running";
    driver = -1;
}

}  // namespace
