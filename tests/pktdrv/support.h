// Helpers of the driver's end-to-end tests: a private driver directory, running the real
// programs, and a program side that talks to them through the system's transport.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/pd_transport.h"

// A directory of its own under /tmp, removed with everything in it.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    std::string path;
};

// A child process whose standard output the test reads; killed when the test ends.
struct child {
    child() = default;
    child(const child&) = delete;
    ~child();
    pid_t pid = -1;
    int out = -1;          // its standard output
    int in = -1;           // its standard input
    std::string err_path;  // where its standard error goes
    // Starts `argv`; false with `why` when it could not.
    bool start(const std::vector<std::string>& argv, const std::string& err_file);
    // One line of its output, waiting at most `ms`; false at the end or on timeout.
    bool read_line(std::string& line, int ms);
    // Waits at most `ms` for its end; its wait status, or -1 while it still runs.
    int wait_exit(int ms);
    std::string errors() const;  // what it wrote to standard error
};

// Runs the driver in the foreground with `args` (and `prefix` before it, e.g. ip netns
// exec NS) and waits for its ready line.
bool start_driver(child& c, const std::vector<std::string>& args, const std::string& err_file,
                  std::string& line, const std::vector<std::string>& prefix = {});

// Runs `argv` to its end; its wait status (-1 when it could not be started).
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

// The program side: one driver function through the system's transport; 0 or the code.
uint16_t pd(uint8_t vector, uint8_t function, pd_regs regs, const std::vector<uint8_t>& data,
            pd_call_out* out = nullptr, pd_receiver_fn receiver = nullptr);
uint16_t pd_access(uint8_t vector, const std::vector<uint8_t>& type, pd_receiver_fn receiver,
                   uint16_t& handle);
std::vector<uint8_t> pd_address(uint8_t vector, uint16_t handle);

// Receivers that keep what they are given, one mailbox each (0..3).
pd_receiver_fn keeper(int box);
// The next frame of mailbox `box`, waiting at most `ms`.
bool next_frame(int box, std::vector<uint8_t>& frame, int ms);
void clear_box(int box);
// A receiver that refuses every second frame it is offered; `refuser_offers` counts the
// offers.
extern int refuser_offers;
uint8_t* half_refuser(uint16_t ax, uint16_t handle, uint16_t len, uint8_t* area);

// Whether anything stands at `path` (lstat: a socket, or a link, counts).
bool path_exists(const std::string& path);

// Retries `pred` every millisecond for at most `ms`.
template <class F>
bool eventually(F pred, int ms) {
    for (int i = 0; i < ms; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

std::vector<uint8_t> make_frame(const std::vector<uint8_t>& to, const std::vector<uint8_t>& from,
                                uint16_t type, std::size_t n, uint8_t seed);

// Two namespaces joined by a veth pair, removed (with the pair) at the end; names carry
// the pid. `ok` once both ends are up.
struct veth_pair {
    veth_pair();
    ~veth_pair();
    static bool is_up(const std::string& ns, const std::string& ifname);
    static bool ip(std::vector<std::string> args);
    std::vector<std::string> in(const std::string& ns) const { return {"ip", "netns", "exec", ns}; }
    std::string ns_a, ns_b, if_a, if_b;
    bool ok = false;
};
