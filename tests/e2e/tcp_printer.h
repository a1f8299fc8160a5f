// A raw TCP printer on loopback for the socket:// and CUPS tests: every connection is
// one job, kept byte for byte. It can be started late, stop reading, read slowly, or
// reset its first connection after some bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class tcp_printer {
  public:
    // Reserves a free port on 127.0.0.1 (of the network namespace `netns` when given)
    // without listening yet.
    explicit tcp_printer(const std::string& netns = "");
    ~tcp_printer();
    tcp_printer(const tcp_printer&) = delete;
    tcp_printer& operator=(const tcp_printer&) = delete;

    uint16_t port() const { return port_; }
    std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }
    // Listens and serves until the record goes.
    void start();

    std::atomic<bool> reading{true};  // false: accepted connections are not read
    std::atomic<uint64_t> reset_after{
        0};  // > 0: the first connection is reset after this many bytes
    std::atomic<uint64_t> bytes_per_s{0};  // > 0: reads no faster than this
    std::atomic<bool> reset_every{false};  // every connection is reset after reset_after

    // The jobs so far; `closed` counts those whose connection the server ended.
    std::vector<std::string> jobs();
    std::size_t closed();
    std::size_t connections() const { return connections_.load(); }
    uint64_t total();

  private:
    void serve();

    uint16_t port_ = 0;
    int listen_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> connections_{0};
    std::mutex m_;
    std::vector<std::string> jobs_;
    std::size_t closed_ = 0;
};

// Runs `fn` on a thread of its own inside the network namespace `netns` (ip netns
// add NAME); false when the thread could not enter it.
bool in_netns(const std::string& netns, const std::function<void()>& fn);

}  // namespace e2e
