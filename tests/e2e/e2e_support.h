// Running the real programs for the end-to-end tests: a temporary directory per test
// (driver sockets, client.dat, printer output), child processes with a deadline, and
// the driver, the server and lanctl with the arguments these tests use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto PATIENCE = 10s;  // for a program to start, end or finish a job

// A directory of its own, removed with everything in it.
class temp_dir {
  public:
    explicit temp_dir(const std::string& tag);
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

struct spawn_options {
    fs::path cwd;                   // empty: the test's own
    std::vector<std::string> env;   // NAME=value added to the test's environment
    fs::path out, err;              // empty: /dev/null
    std::vector<std::string> wrap;  // put in front of the command (ip netns exec ...)
};

// A child process, killed (SIGKILL) and reaped when the record goes if still running.
class process {
  public:
    process() = default;
    process(const std::vector<std::string>& args, const spawn_options& o);
    ~process();
    process(process&& other) noexcept;
    process& operator=(process&& other) noexcept;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Its exit status within `patience`; -1 when it did not end (it is then killed), 128 + n
    // when signal n ended it.
    int wait(std::chrono::milliseconds patience = PATIENCE);
    bool running();

  private:
    pid_t pid_ = -1;
};

// Runs to the end: the exit status (-1 when it overran `patience` and was killed).
int run(const std::vector<std::string>& args, const spawn_options& o,
        std::chrono::milliseconds patience = PATIENCE);

// Waits until `done` holds, checking every few milliseconds; false after `patience`.
template <class F>
bool wait_until(F done, std::chrono::milliseconds patience = PATIENCE);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& text);
std::string random_bytes(std::size_t n, uint32_t seed);
// Waits for `p` to reach `n` bytes.
bool arrives(const fs::path& p, std::size_t n);
// The running test's name, cut to 24 characters with `prefix`: a world's tag.
std::string test_tag(const std::string& prefix = "");
// JOURNAL_STREAM=DEVICE:INODE of `p` (made empty when missing), as systemd sets it for a
// service whose stderr is the journal: a log file stands in for the journal's stream.
std::string journal_stream_of(const fs::path& p);
// Processor time (user + system) of `pid` so far, in clock ticks.
long cpu_ticks(pid_t pid);

// The built programs (paths set by the build).
std::string pktdrv_bin();
std::string server_bin();
std::string lanctl_bin();

// A test's world: its directory with PKTDRV_DIR, a segment of its own, client.dat and
// an out/ folder for the printers.
class world {
  public:
    explicit world(const std::string& tag);
    const fs::path& dir() const { return dir_.path(); }
    fs::path out(const std::string& name) const { return dir() / "out" / name; }
    // A file of `n` random bytes in the directory, to print.
    fs::path job(const std::string& name, std::size_t n, uint32_t seed) const;
    const std::string& segment() const { return segment_; }
    spawn_options options(const std::string& log_name) const;

    // pktdrv --foreground on the segment (or `extra` instead), ready when its socket is.
    bool start_driver(std::vector<std::string> extra = {});
    // server --headless with these arguments, ready when it answers a screen request
    // (asked by `viewer`'s lanctl, this world's by default).
    bool start_server(const std::vector<std::string>& args, const world* viewer = nullptr);
    // lanctl attached as `attach` says: the test's segment as a station of its own.
    std::vector<std::string> lanctl(const std::vector<std::string>& args) const;
    int lanctl_run(const std::vector<std::string>& args, const std::string& log_name,
                   std::chrono::milliseconds patience = PATIENCE) const;
    // Ends the server, then the driver (SIGTERM), each that was started and still runs.
    void stop();

    process driver, server;
    std::vector<std::string> attach;  // lanctl's attachment options
    std::vector<std::string> wrap;    // in front of every command (ip netns exec NS)

  private:
    temp_dir dir_;
    std::string segment_;
};

template <class F>
bool wait_until(F done, std::chrono::milliseconds patience) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace e2e
