// Any other path as a printer: a character device, a FIFO, or a file appended to.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/safe_open.h"
#include "platform/sleep.h"
#include "printers/backends.h"
#include "printers/fd.h"

namespace {

enum class kind { file, fifo, device };

class path_printer final : public fd_printer {
  public:
    path_printer(std::string path, kind k, mode_t mode)
        : fd_printer(k == kind::file), path_(std::move(path)), kind_(k), mode_(mode) {
        keep_on_epipe_ = k == kind::fifo;
    }
    ~path_printer() override {
        if (watch_fd_ >= 0) {
            sleep_unwatch(watch_fd_);
            close(watch_fd_);
        }
    }

    printer_io open() override {
        // A FIFO held open waits for a reader on the same pipe, with what it still holds.
        if (kind_ == kind::fifo && fd_ >= 0) return reader() ? printer_io::ok : printer_io::off;
        shut();
        int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC;
        // A file keeps what earlier runs printed into it.
        if (kind_ == kind::file) flags |= O_CREAT | O_APPEND;
        // Print data is people's documents: no other user's file or planted link gets it.
        fd_ = safe_open(path_, flags, mode_, why_);
        if (fd_ >= 0) {
            // What the descriptor holds never changes: looked at once, not before each write.
            struct stat held;
            if (fstat(fd_, &held) == 0) {
                held_dev_ = held.st_dev;
                held_ino_ = held.st_ino;
            } else {
                held_dev_ = 0;
                held_ino_ = 0;
            }
            if (kind_ == kind::file) watch();
            return printer_io::ok;
        }
        error_ = errno;
        // A FIFO without a reader refuses a non-blocking writer (ENXIO): off until one comes.
        return printer_io::off;
    }

    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        taken = 0;
        if (kind_ == kind::file && moved() && !still_named()) {
            printer_io r = open();
            if (r != printer_io::ok) return r;
        }
        return fd_printer::write(p, n, taken);
    }

    printer_io check() override {
        if (fd_ < 0) return printer_io::off;
        if (kind_ == kind::file && !still_named()) return open();
        // The last reader has gone: off until the next one opens the FIFO.
        if (kind_ == kind::fifo && !reader()) return printer_io::off;
        return printer_io::ok;
    }

  private:
    // Whether the FIFO we hold has a reader: without one, poll tells POLLERR.
    bool reader() const {
        pollfd f{fd_, POLLOUT, 0};
        return !(poll(&f, 1, 0) > 0 && (f.revents & POLLERR));
    }

    // A watch on the file we opened, so that a write needs no look at the path (which
    // costs a path walk, and makes the kernel keep the file's times exact from then
    // on, each write marking the inode dirty). Without one, every write looks.
    void watch() {
        if (watch_fd_ < 0) {
            watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            // The main loop's poll looks at the watch too, so that a write after it need
            // not read the watch again (a system call per frame, nearly always empty).
            std::string err;
            if (watch_fd_ >= 0) sleep_watch(watch_fd_, POLLIN, on_event, this, err);
        }
        if (watch_fd_ < 0) return;
        if (watch_ >= 0) inotify_rm_watch(watch_fd_, watch_);
        // Unlinked or replaced (the link count changes), or moved away.
        watch_ = inotify_add_watch(watch_fd_, path_.c_str(), IN_ATTRIB | IN_MOVE_SELF);
        drain();
        told_ = false;
        looked_at_poll_ = sleep_polls_begun();
        looked_ = false;
    }

    static void on_event(int, short, void* self) {
        auto* p = static_cast<path_printer*>(self);
        if (p->drain()) p->told_ = true;
    }

    // Whether something happened to the file since the last look; then the path is
    // looked at. The watch may have come a moment after the open: the first look is sure.
    // A poll begun after the last look has read the watch for us; otherwise we read it.
    bool moved() {
        if (watch_fd_ < 0 || watch_ < 0) return true;
        bool any = sleep_polls_done() > looked_at_poll_ ? told_ : drain() || told_;
        any = any || !looked_;
        told_ = false;
        looked_at_poll_ = sleep_polls_begun();
        looked_ = true;
        return any;
    }

    bool drain() {
        alignas(inotify_event) char buf[1024];
        bool any = false;
        while (read(watch_fd_, buf, sizeof buf) > 0) any = true;
        return any;
    }

    // Whether the path still names the file we have open: removed or replaced, the
    // bytes would go to a file that nobody can find.
    bool still_named() const {
        struct stat named;
        return fd_ >= 0 && held_ino_ != 0 && stat(path_.c_str(), &named) == 0 &&
               named.st_dev == held_dev_ && named.st_ino == held_ino_;
    }

  public:
    // Why the last open failed.
    const std::string& why() const { return why_; }

  private:
    std::string path_;
    kind kind_;
    mode_t mode_;  // of a file it creates, and the most an existing one may allow
    std::string why_;
    dev_t held_dev_ = 0;
    ino_t held_ino_ = 0;  // 0: unknown, so the path is opened again
    int watch_fd_ = -1;   // inotify
    int watch_ = -1;
    bool looked_ = false;  // at the path since the watch was set
    bool told_ = false;    // the main loop's poll read an event from the watch
    uint64_t looked_at_poll_ = 0;  // sleep_polls_begun() at the last look
};

}  // namespace

std::unique_ptr<printer_backend> printer_open_path(const std::string& path, unsigned mode,
                                                   std::string& err) {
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
    auto p = std::make_unique<path_printer>(path, k, mode_t(mode));
    if (p->open() != printer_io::ok && !(k == kind::fifo && p->error() == ENXIO)) {
        err = "open " + path + ": " + p->why();
        return nullptr;
    }
    return p;
}
