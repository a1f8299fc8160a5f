// Any other path as a printer: a character device, a FIFO, or a file appended to.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pc/printer_backend.h"

namespace {

enum class kind { file, fifo, device };

class path_printer final : public printer_backend {
  public:
    path_printer(std::string path, kind k) : path_(std::move(path)), kind_(k) {}
    ~path_printer() override { shut(); }

    bool registers() const override { return false; }

    printer_io open() override {
        shut();
        int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC;
        // A file keeps what earlier runs printed into it.
        if (kind_ == kind::file) flags |= O_CREAT | O_APPEND;
        fd_ = ::open(path_.c_str(), flags, 0666);
        if (fd_ >= 0) return printer_io::ok;
        error_ = errno;
        // A FIFO without a reader refuses a non-blocking writer (ENXIO): off until one comes.
        return printer_io::off;
    }

    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        taken = 0;
        if (fd_ < 0) return printer_io::off;
        printer_io r = printer_write_fd(fd_, p, n, taken, kind_ == kind::file);
        if (r == printer_io::off) shut();
        return r;
    }

    printer_io check() override {
        if (fd_ < 0) return printer_io::off;
        if (kind_ == kind::fifo) {
            pollfd f{fd_, POLLOUT, 0};
            // The last reader has gone: off, and the next reader gets a fresh open.
            if (poll(&f, 1, 0) > 0 && (f.revents & POLLERR)) {
                shut();
                return printer_io::off;
            }
        }
        return printer_io::ok;
    }

    int wait_fd() const override { return fd_; }
    int error() const { return error_; }

  private:
    void shut() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    std::string path_;
    kind kind_;
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace

printer_io printer_write_fd(int fd, const uint8_t* p, std::size_t n, std::size_t& taken,
                            bool file) {
    taken = 0;
    for (;;) {
        ssize_t r = ::write(fd, p, n);
        if (r >= 0) {
            taken = static_cast<std::size_t>(r);
            return r > 0 ? printer_io::ok : printer_io::would_block;
        }
        switch (errno) {
            case EINTR:
                continue;
            case EAGAIN:
                return printer_io::would_block;
            case EPIPE:
            case ENXIO:
            case ENODEV:
                return printer_io::off;
            case ENOSPC:
                // The lp driver says "out of paper" so; on a file it is a full disk.
                return file ? printer_io::error : printer_io::paper_out;
            default:
                return printer_io::error;
        }
    }
}

std::unique_ptr<printer_backend> printer_open_path(const std::string& path, std::string& err) {
    kind k = kind::file;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode)) {
            k = kind::fifo;
        } else if (S_ISCHR(st.st_mode)) {
            k = kind::device;
        } else if (!S_ISREG(st.st_mode)) {
            err = path + ": not a file, FIFO or character device";
            return nullptr;
        }
    } else if (errno != ENOENT) {
        err = "stat " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (k == kind::fifo) {
        // A reader that goes away must turn the printer off, not end the server.
        struct sigaction sa;
        if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) {
            signal(SIGPIPE, SIG_IGN);
        }
    }
    auto p = std::make_unique<path_printer>(path, k);
    if (p->open() != printer_io::ok && !(k == kind::fifo && p->error() == ENXIO)) {
        err = "open " + path + ": " + std::strerror(p->error());
        return nullptr;
    }
    return p;
}
