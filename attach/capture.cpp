// The pcap writer: a file header, then a 16-byte header before each frame, all numbers
// little-endian (readers tell the order from the magic number).
#include "attach/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/safe_open.h"
#include "proto/pd_wire.h"

namespace {

constexpr uint32_t MAGIC = 0xA1B2C3D4;  // microsecond time stamps
constexpr uint32_t LINKTYPE_ETHERNET = 1;
constexpr double MEGABYTE = 1e6;     // bytes
constexpr double SIZE_MAX_MB = 1e6;  // a terabyte: beyond that, a typo
constexpr uint64_t SIZE_MIN = 2000;  // bytes: the file header and one largest frame fit

capture_time now_time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {uint32_t(ts.tv_sec), uint32_t(ts.tv_nsec / 1000)};
}

void capture_file_header(uint8_t out[CAPTURE_HEADER_SIZE]) {
    pd_put32(out, MAGIC);
    pd_put16(out + 4, 2);  // version 2.4
    pd_put16(out + 6, 4);
    pd_put32(out + 8, 0);   // time zone: UTC
    pd_put32(out + 12, 0);  // accuracy of the time stamps
    pd_put32(out + 16, CAPTURE_SNAPLEN);
    pd_put32(out + 20, LINKTYPE_ETHERNET);
}

void capture_record_header(uint8_t out[CAPTURE_RECORD_HEADER_SIZE], capture_time t, uint32_t n) {
    pd_put32(out, t.sec);
    pd_put32(out + 4, t.usec);
    pd_put32(out + 8, n);   // bytes in the file
    pd_put32(out + 12, n);  // bytes on the wire
}

}  // namespace

bool parse_capture_size(const std::string& text, uint64_t& bytes) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || errno || !std::isfinite(v) || v <= 0 || v > SIZE_MAX_MB)
        return false;
    auto b = uint64_t(std::llround(v * MEGABYTE));
    if (b < SIZE_MIN) return false;
    bytes = b;
    return true;
}

capture::capture(std::string path, uint64_t size_limit, bool fifo)
    : path_(std::move(path)), size_limit_(size_limit), fifo_(fifo) {}

capture::~capture() {
    flush();
    close_fd();
}

void capture::close_fd() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void capture::fail(const std::string& what, int err) {
    fail_with(what + ": " + std::strerror(err));
}

void capture::fail_with(const std::string& why) {
    if (failing_) return;
    failing_ = true;
    error_ = "capture " + path_ + ": " + why;
    notes_.push_back(error_ + "; frames are lost until it can be written again");
}

// Opens FILE anew (a FIFO only when a reader waits) and queues the file header.
bool capture::start_file() {
    int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | (fifo_ ? 0 : O_CREAT | O_TRUNC);
    // Print data is people's documents: the file is its owner's alone, and no other
    // user's file or link gets it.
    std::string why;
    int fd = safe_open(path_, flags, 0600, why);
    if (fd < 0) {
        if (!(fifo_ && errno == ENXIO)) fail_with("open: " + why);
        return false;
    }
    fd_ = fd;
    pending_.clear();
    pending_.resize(CAPTURE_HEADER_SIZE);
    capture_file_header(pending_.data());
    file_bytes_ = CAPTURE_HEADER_SIZE;
    file_has_records_ = false;
    return true;
}

// FILE moves to FILE.1 with everything written so far, and a fresh FILE begins.
bool capture::rotate() {
    flush();
    pending_.clear();  // what the full file did not take
    close_fd();
    if (rename(path_.c_str(), (path_ + ".1").c_str()) != 0 && errno != ENOENT) {
        fail("rename", errno);
        // Starting FILE over keeps the disk from filling up all the same.
    }
    return start_file();
}

void capture::record(const uint8_t* frame, std::size_t n, std::optional<capture_time> when) {
    auto now = clock::now();
    if (fd_ < 0) {
        // A FIFO's next reader, or a file that failed to open: asked again now and then.
        if (now - last_open_ < CAPTURE_FLUSH_DELAY) {
            if (!fifo_) lost_++;
            return;
        }
        last_open_ = now;
        if (!start_file()) {
            if (!fifo_) lost_++;
            return;
        }
    }
    n = std::min<std::size_t>(n, CAPTURE_SNAPLEN);
    std::size_t need = CAPTURE_RECORD_HEADER_SIZE + n;
    if (!fifo_ && size_limit_ && file_has_records_ && file_bytes_ + need > size_limit_ &&
        !rotate()) {
        lost_++;
        last_open_ = now;
        return;
    }
    if (pending_.size() + need > CAPTURE_BUFFER_MAX) {
        lost_++;
        if (!failing_) {
            failing_ = true;
            notes_.push_back("capture " + path_ + ": the file does not keep up; frames are lost");
        }
        return;
    }
    std::size_t at = pending_.size();
    pending_.resize(at + need);
    capture_record_header(pending_.data() + at, when ? *when : now_time(), uint32_t(n));
    std::memcpy(pending_.data() + at + CAPTURE_RECORD_HEADER_SIZE, frame, n);
    file_bytes_ += need;
    file_has_records_ = true;
    if (!due_) due_ = now + CAPTURE_FLUSH_DELAY;
    if (pending_.size() >= CAPTURE_WRITE_AT) flush();
}

void capture::flush() {
    due_.reset();
    if (fd_ < 0 || pending_.empty()) return;
    std::size_t done = 0;
    bool stuck = false;
    while (done < pending_.size()) {
        ssize_t r = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (r > 0) {
            done += std::size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            stuck = true;  // a FIFO whose reader is slow: the rest goes out later
            break;
        }
        if (r < 0 && fifo_ && errno == EPIPE) {
            // The reader has gone; the next one starts with a header of its own.
            close_fd();
            pending_.clear();
            notes_.push_back("capture " + path_ + ": the reader closed the FIFO");
            return;
        }
        fail("write", r < 0 ? errno : EIO);
        stuck = true;
        break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(done));
    if (!stuck && failing_) {
        failing_ = false;
        notes_.push_back("capture " + path_ + ": written again (" +
                         std::to_string(lost_ - lost_reported_) + " frames lost)");
        lost_reported_ = lost_;
    }
    if (!pending_.empty()) due_ = clock::now() + CAPTURE_FLUSH_DELAY;
}

std::optional<capture::clock::time_point> capture::flush_due() const {
    return due_;
}

std::vector<std::string> capture::take_notes() {
    return std::exchange(notes_, {});
}

std::unique_ptr<capture> open_capture(const std::string& path, uint64_t size_limit,
                                      std::string& err) {
    struct stat st {};
    bool fifo = stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    std::unique_ptr<capture> c(new capture(path, size_limit, fifo));
    // A FIFO without a reader is no error (open says ENXIO after it has checked the rights).
    if (!c->start_file() && (!fifo || c->failing_)) {
        err = c->error_;
        return nullptr;
    }
    if (fifo) {
        c->flush();
        return c;
    }
    struct stat opened {};
    if (fstat(c->fd_, &opened) == 0 && !S_ISREG(opened.st_mode)) c->size_limit_ = 0;
    // The header goes out at once, so that a file that takes nothing shows now.
    c->flush();
    if (c->failing_) {
        err = c->error_;
        return nullptr;
    }
    return c;
}
