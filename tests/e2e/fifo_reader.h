// A FIFO printer's reader for the tests: what the server prints into it, kept in a string.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "e2e_support.h"

namespace e2e {

// Reads a FIFO into a string on a thread of its own, from start() until it goes.
class fifo_reader {
  public:
    explicit fifo_reader(const fs::path& p) : path_(p) {}
    ~fifo_reader() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    fifo_reader(const fifo_reader&) = delete;
    fifo_reader& operator=(const fifo_reader&) = delete;
    void start() {
        // Non-blocking, so that the thread never waits for a writer that does not come.
        int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << "open " << path_ << ": " << std::strerror(errno);
        start(fd);
    }
    // Reads `fd`, the FIFO opened non-blocking by the caller, and closes it at the end.
    void start(int fd) {
        fd_ = fd;
        thread_ = std::thread([this] {
            char buf[65536];
            while (!done_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                ssize_t n = read(fd_, buf, sizeof buf);
                if (n <= 0) {
                    std::this_thread::sleep_for(5ms);  // no writer at the moment
                    continue;
                }
                std::lock_guard<std::mutex> l(m_);
                got_.append(buf, static_cast<std::size_t>(n));
            }
            close(fd_);
        });
    }
    std::size_t size() {
        std::lock_guard<std::mutex> l(m_);
        return got_.size();
    }
    std::string text() {
        std::lock_guard<std::mutex> l(m_);
        return got_;
    }

  private:
    fs::path path_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::mutex m_;
    std::string got_;
};

}  // namespace e2e
