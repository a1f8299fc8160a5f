// Child processes, temporary directories and the programs' command lines for the
// end-to-end tests.
#include "e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

// Starts and supervises the real programs for the end-to-end tests. A world owns a temporary
// directory and a segment name, turns them into command lines and spawn options, and hands these
// to process, which forks, executes and later reaps the child. Readiness and results are found by
// polling with wait_until: socket files, printer output, exit states, or a lanctl request that
// succeeds. A child's pid has one owner at a time, and -1 marks a process object that has nothing
// to kill or reap.
extern char** environ;

namespace e2e {

temp_dir::temp_dir(const std::string& tag) {
    std::string tmpl = "/tmp/tarvelin-" + tag + "-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
    if (!mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
        std::abort();
    }
    path_ = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

process::process(const std::vector<std::string>& args, const spawn_options& o) {
    std::vector<std::string> all = o.wrap;
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv and envp only point into all and env_text, so neither vector may change once its
    // pointers are taken. All of it is built before the fork, which leaves the child little beyond
    // system calls.
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& add : o.env) {
        // The name keeps its '=': "PKTDRV_DIR=/tmp/x" removes an inherited "PKTDRV_DIR=" entry but
        // would leave "PKTDRV_DIR2=" alone.
        std::string name = add.substr(0, add.find('=') + 1);
        std::erase_if(env_text, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env_text.push_back(add);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string out = o.out.empty() ? "/dev/null" : o.out.string();
    std::string err = o.err.empty() ? "/dev/null" : o.err.string();
    std::string cwd = o.cwd.string();
    // The child tells through this pipe why it could not start; it closes on exec.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "pipe2: %s\n", std::strerror(errno));
        return;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so that a signal meant for the test run does not reach it;
        // and it dies with the test, also when the test is killed at its timeout.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (getppid() != parent) _exit(127);
        int in = open("/dev/null", O_RDONLY);
        // Appending keeps the earlier log when a program is started again under the same log name,
        // as a restarted driver is.
        int o1 = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int o2 = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || o1 < 0 || o2 < 0 || dup2(in, STDIN_FILENO) < 0 ||
            dup2(o1, STDOUT_FILENO) < 0 || dup2(o2, STDERR_FILENO) < 0 ||
            (!cwd.empty() && chdir(cwd.c_str()) != 0)) {
            int e = errno;
            ssize_t w = write(report[1], &e, sizeof e);
            (void)w;
            // _exit skips the exit handlers and the stdio buffers copied from the test process.
            _exit(127);
        }
        // execve does not search PATH, so the first word, the wrapper's if there is one, must be a
        // path. It returns only on failure.
        execve(argv[0], argv.data(), envp.data());
        int e = errno;
        ssize_t w = write(report[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    // Without this close the read below would never see the end of the pipe after a successful
    // exec.
    close(report[1]);
    if (pid < 0) {
        std::fprintf(stderr, "fork: %s\n", std::strerror(errno));
        close(report[0]);
        return;
    }
    int e = 0;
    ssize_t got;
    // Blocks until the child has executed or failed: end of file means the exec closed the pipe, a
    // whole int is the child's errno.
    do got = read(report[0], &e, sizeof e);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == ssize_t(sizeof e)) {
        std::fprintf(stderr, "starting %s: %s\n", argv[0], std::strerror(e));
        // pid_ is still -1 here, so the destructor would not reap this child.
        waitpid(pid, nullptr, 0);
        return;
    }
    pid_ = pid;
}

process::~process() {
    // The guard matters: kill with pid -1 would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

process::process(process&& other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
}

process& process::operator=(process&& other) noexcept {
    if (this != &other) {
        // Assigning over a live child kills and reaps it. The replacement is already running by
        // then, because the right-hand side is constructed first.
        this->~process();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

void process::signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
}

bool process::running() {
    if (pid_ <= 0) return false;
    // waitpid gives 0 only while the child lives; the pid of an ended child and the error for one
    // already reaped both count as not running.
    return waitpid(pid_, nullptr, WNOHANG) == 0;
}

int process::wait(std::chrono::milliseconds patience) {
    if (pid_ <= 0) return -1;
    int status = 0;
    bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, patience);
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }
    pid_ = -1;
    // A child ended by SIGKILL (9) yields 137, one ended by SIGTERM (15) yields 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int run(const std::vector<std::string>& args, const spawn_options& o,
        std::chrono::milliseconds patience) {
    process p(args, o);
    // A program that could not be started gives -1 at once, the same value as an overrun.
    return p.wait(patience);
}

// A missing file reads as an empty string, which lets callers poll a log before it exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

bool arrives(const fs::path& p, std::size_t n) {
    return wait_until([&] {
        std::error_code ec;
        // On an error file_size returns the largest value, which would pass the comparison; !ec
        // rejects it, so a missing file keeps the wait going.
        return fs::file_size(p, ec) >= n && !ec;
    });
}

std::string test_tag(const std::string& prefix) {
    // Needs a running test, since there is no current test info outside one. With no prefix,
    // "ARemovedPrinterFileIsOpenedAgain" becomes "ARemovedPrinterFileIsOpe".
    std::string t = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return prefix + t.substr(0, 24 - prefix.size());
}

std::string journal_stream_of(const fs::path& p) {
    // The file has to exist to have an inode; process opens logs without truncating or replacing
    // them, so the inode stays the same.
    if (!fs::exists(p)) write_file(p, "");
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return "JOURNAL_STREAM=";
    return "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

long cpu_ticks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    // The program name in parentheses may itself hold spaces or ')', so counting starts after the
    // last one: in "812 (a b) S 1" the next word, "S", is field 3.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

fs::path world::job(const std::string& name, std::size_t n, uint32_t seed) const {
    fs::path p = dir() / name;
    write_file(p, random_bytes(n, seed));
    return p;
}

std::string random_bytes(std::size_t n, uint32_t seed) {
    // The generator's sequence is fixed by the standard, so a seed gives the same bytes on every
    // run.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

std::string pktdrv_bin() {
    return PKTDRV_BIN;
}
std::string server_bin() {
    return SERVER_BIN;
}
std::string lanctl_bin() {
    return LANCTL_BIN;
}

world::world(const std::string& tag) : dir_(tag) {
    // The pid keeps test processes running at the same time on different segments, for example
    // "drv-cli-4711".
    segment_ = tag + "-" + std::to_string(getpid());
    attach = {"--segment", segment_};
    fs::create_directory(dir() / "out");
    write_file(dir() / "client.dat",
               "02:00:00:00:00:a1 alpha\n02:00:00:00:00:b2 bravo\n02:00:00:00:00:c3 charlie\n");
}

spawn_options world::options(const std::string& log_name) const {
    spawn_options o;
    o.cwd = dir();
    // A spool of the test's own: the default one is shared by every run on the machine.
    o.env = {"PKTDRV_DIR=" + dir().string(), "STATE_DIRECTORY=" + (dir() / "spool").string()};
    o.out = dir() / (log_name + ".out");
    o.err = dir() / (log_name + ".err");
    o.wrap = wrap;
    return o;
}

bool world::start_driver(std::vector<std::string> extra) {
    std::vector<std::string> args{pktdrv_bin(), "--foreground"};
    // Extra arguments replace the segment option altogether, so a caller that passes some names
    // the segment itself if it wants one.
    if (extra.empty()) extra = {"--segment", segment_};
    args.insert(args.end(), extra.begin(), extra.end());
    driver = process(args, options("pktdrv"));
    return driver.started() &&
           wait_until([&] { return fs::exists(dir() / "0x60") || !driver.running(); }) &&
           driver.running();
}

bool world::start_server(const std::vector<std::string>& args, const world* viewer) {
    if (!viewer) viewer = this;
    std::vector<std::string> all{server_bin(), "--headless"};
    all.insert(all.end(), args.begin(), args.end());
    server = process(all, options("server"));
    if (!server.started()) return false;
    // Each probe is a whole lanctl run with viewer's attachment and directory. A server that exits
    // ends the polling early, and the last running() turns that into false.
    return wait_until([&] {
               return !server.running() ||
                      viewer->lanctl_run({"--timeout", "0.3", "screen"}, "ready", 2s) == 0;
           }) &&
           server.running();
}

std::vector<std::string> world::lanctl(const std::vector<std::string>& args) const {
    std::vector<std::string> all{lanctl_bin()};
    // The attachment options go before the caller's arguments, ahead of the subcommand.
    all.insert(all.end(), attach.begin(), attach.end());
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

int world::lanctl_run(const std::vector<std::string>& args, const std::string& log_name,
                      std::chrono::milliseconds patience) const {
    return run(lanctl(args), options(log_name), patience);
}

void world::stop() {
    // The server goes first, while its driver is still there. wait() resets the pid, so a second
    // call finds nothing to stop.
    if (server.started() && server.running()) {
        server.signal(SIGTERM);
        server.wait();
    }
    if (driver.started() && driver.running()) {
        driver.signal(SIGTERM);
        driver.wait();
    }
}

}  // namespace e2e
