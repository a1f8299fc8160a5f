// Reading the files of a print job in order.
#include "client/print_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/exchange.h"

namespace {

// Serves the job's files as one run of bytes through a single read-ahead buffer. add() opens and
// checks each input and sums the sizes; fill() and look_ahead() then both draw on that buffer, so
// looking ahead uses up no bytes. read_ahead() does the reading and moves on when an input ends.
struct input {
    std::string name;
    int fd;
};

class file_source : public print_source {
  public:
    ~file_source() override {
        for (auto& in : inputs_)
            if (in.fd != STDIN_FILENO) close(in.fd);
    }

    bool add(const std::string& name, std::string& err) {
        int fd = STDIN_FILENO;
        if (name != "-") {
            fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                err = "open " + name + ": " + std::strerror(errno);
                return false;
            }
        }
        // Listed before the checks below, so that the destructor closes the descriptor when one of
        // them fails.
        inputs_.push_back({name == "-" ? "standard input" : name, fd});
        struct stat st;
        if (fstat(fd, &st) != 0) {
            err = "fstat " + name + ": " + std::strerror(errno);
            return false;
        }
        // A folder opens read-only without an error; untested, it would fail only once it is read.
        if (S_ISDIR(st.st_mode)) {
            err = "open " + name + ": " + std::strerror(EISDIR);
            return false;
        }
        // One input of unknown size makes the sum unknown for good: a 100-byte file, a pipe and a
        // 50-byte file give 100, -1, -1.
        if (S_ISREG(st.st_mode) && total_ >= 0 && fd != STDIN_FILENO)
            total_ += st.st_size;
        else
            total_ = -1;
        return true;
    }

    ssize_t fill(uint8_t* buf, std::size_t cap, std::string& err) override {
        std::size_t got = 0;
        // With 300 bytes left of one file and `cap` at 500, the 300 are copied and the loop goes
        // on to the next file, so one frame can span two files.
        while (got < cap && (ahead_pos_ < ahead_end_ || current_ < inputs_.size())) {
            if (ahead_pos_ < ahead_end_) {
                std::size_t n = std::min(cap - got, ahead_end_ - ahead_pos_);
                std::memcpy(buf + got, ahead_ + ahead_pos_, n);
                ahead_pos_ += n;
                got += n;
                continue;
            }
            // Read ahead, a system call per many frames rather than one per frame; the
            // frames are cut from the files' bytes in order all the same.
            read_result r = read_ahead(err);
            if (r == read_result::failed) return -1;
            // Returns what was gathered, possibly 0 as at the end; run_print tests client_stop
            // after the call to tell the two apart.
            if (r == read_result::stopped) break;
        }
        return static_cast<ssize_t>(got);
    }

    long long total() const override { return total_; }

    bool look_ahead(bool& empty, std::string& err) override {
        while (ahead_pos_ == ahead_end_ && current_ < inputs_.size()) {
            read_result r = read_ahead(err);
            if (r == read_result::failed) return false;
            if (r == read_result::stopped) {
                err = "read " + inputs_[current_].name + ": " + std::strerror(EINTR);
                return false;
            }
        }
        empty = ahead_pos_ == ahead_end_;
        return true;
    }

  private:
    enum class read_result { more, stopped, failed };

    // One read into the read-ahead, or on to the next file at the end of one; an
    // interrupted read goes on unless the program is being stopped.
    read_result read_ahead(std::string& err) {
        // Overwrites the buffer from its start, so callers come only when it is drained and
        // current_ is still a valid index.
        ssize_t n = read(inputs_[current_].fd, ahead_, sizeof ahead_);
        if (n > 0) {
            ahead_pos_ = 0;
            ahead_end_ = static_cast<std::size_t>(n);
        } else if (n == 0) {
            // The positions stay equal, so the buffer still counts as drained and the callers'
            // loops come back for the next file.
            ++current_;
        } else if (errno == EINTR) {
            if (client_stop.load()) return read_result::stopped;
        } else {
            err = "read " + inputs_[current_].name + ": " + std::strerror(errno);
            return read_result::failed;
        }
        return read_result::more;
    }

    static constexpr std::size_t AHEAD = 64 * 1024;  // bytes read at once

    std::vector<input> inputs_;
    std::size_t current_ = 0;
    uint8_t ahead_[AHEAD];
    std::size_t ahead_pos_ = 0, ahead_end_ = 0;
    long long total_ = 0;
};

}  // namespace

// When one file fails, dropping `src` closes those opened before it.
std::unique_ptr<print_source> open_print_files(const std::vector<std::string>& files,
                                               std::string& err) {
    auto src = std::make_unique<file_source>();
    for (const auto& f : files)
        if (!src->add(f, err)) return nullptr;
    return src;
}
