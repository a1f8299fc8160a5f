// pdf:DIR: each job becomes a file in DIR, YYYYMMDD-HHMMSS-lptN-STATION.pdf, never
// overwriting another (-2, -3, ... instead). What it is handed is the file's content:
// the PDF a rendering printer in front of it makes (printers/render_job.h), or, with
// emulate=auto, a job's own PDF, or its PCL where no converter is at hand (then NAME.pcl,
// with a line in the log saying why). The file is written under a hidden name in DIR and
// takes its final name only when it is complete, so a folder watcher or a reader never
// meets half a file; an unfinished one (cancel, restart) is removed. The writes, the
// sync and the rename are a thread's of their own: a disk that makes a writer wait
// (dirty pages being written back, a sync of many megabytes) never holds the main loop.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/helper_thread.h"
#include "platform/safe_open.h"
#include "platform/service_log.h"
#include "platform/terminal.h"
#include "printers/backends.h"
#include "printers/byte_queue.h"
#include "printers/wait_signal.h"

namespace {

constexpr int NAME_TRIES = 1000;
constexpr std::size_t QUEUE_BYTES = 1 << 20;  // bytes waiting for the disk

// A file name part: letters, digits, '.', '-' and '_' only.
std::string safe(const std::string& s) {
    std::string out;
    for (char c : s)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return out.empty() ? "station" : out;
}

// What the main thread and the file's writer thread share.
struct shared {
    std::mutex m;
    std::condition_variable cv;
    wait_signal signal;
    bool stop = false;
    uint64_t gen = 0;  // the file being written; a new one drops the old
    int fd = -1;
    byte_queue queue;
    bool end = false;
    bool busy = false;  // the writer works on fd unlocked
    std::string temp, base, ext, path;  // the hidden name, the final one's parts
    job_state state = job_state::done;
    std::string error;

    std::size_t queued() const { return queue.queued(); }
    void room() { signal.lower(); }
};

// The complete file under its final name, the first one free.
bool finish_name(const std::string& dir, const std::string& temp, const std::string& base,
                 const std::string& ext, std::string& path) {
    for (int k = 1; k < NAME_TRIES; ++k) {
        path = dir + "/" + base + (k == 1 ? "" : "-" + std::to_string(k)) + ext;
        if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: a link never replaces either.
            if (link(temp.c_str(), path.c_str()) == 0) {
                unlink(temp.c_str());
                return true;
            }
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

// The writer thread: the file's bytes, its sync and its rename, all of which may wait
// for the disk, away from the main loop. While it works on a file unlocked (busy), the
// file is its own: a drop meanwhile leaves closing and removing it to the writer.
void write_files(std::shared_ptr<shared> s, std::string dir) {
    std::string ignored;  // refused: the writes merely compete as an equal
    helper_thread_start(0, ignored);
    std::vector<uint8_t> buf;
    std::unique_lock<std::mutex> l(s->m);
    for (;;) {
        s->cv.wait(l, [&] { return s->stop || (s->fd >= 0 && (s->queued() > 0 || s->end)); });
        if (s->stop) return;
        const uint64_t gen = s->gen;
        const int fd = s->fd;
        const std::string temp = s->temp;
        const bool end = s->queued() == 0;
        // Taken whole, by swapping: the lock is held for no copy.
        s->queue.take_all(buf);
        s->room();
        s->busy = true;
        l.unlock();
        std::string error;
        for (std::size_t at = 0; at < buf.size();) {
            ssize_t r = ::write(fd, buf.data() + at, buf.size() - at);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                error = "write " + temp + ": " + std::strerror(r < 0 ? errno : ENOSPC);
                break;
            }
            at += static_cast<std::size_t>(r);
        }
        if (end && fdatasync(fd) != 0) error = "write " + temp + ": " + std::strerror(errno);
        l.lock();
        s->busy = false;
        if (gen != s->gen) {  // dropped meanwhile
            close(fd);
            unlink(temp.c_str());
            continue;
        }
        if (!end && error.empty()) continue;
        if (close(fd) != 0 && error.empty()) error = "write " + temp + ": " + std::strerror(errno);
        s->fd = -1;
        s->temp.clear();
        std::string path;
        if (error.empty() && !finish_name(dir, temp, s->base, s->ext, path))
            error = "rename " + temp + ": " + std::strerror(errno);
        if (!error.empty()) unlink(temp.c_str());
        s->path = path;
        s->error = error;
        s->state = error.empty() ? job_state::done : job_state::failed;
        s->room();
    }
}

class pdf_printer final : public byte_printer {
  public:
    pdf_printer(std::string uri, std::string dir, unsigned mode)
        : uri_(std::move(uri)), dir_(std::move(dir)), mode_(mode), s_(std::make_shared<shared>()) {
        thread_ = std::thread(write_files, s_, dir_);
    }
    ~pdf_printer() override {
        drop();
        {
            std::lock_guard<std::mutex> l(s_->m);
            s_->stop = true;
        }
        s_->cv.notify_all();
        thread_.join();
    }

    bool jobs() const override { return true; }
    bool keeps_partial() const override { return false; }  // a half-made file is no print
    int wait_fd() const override { return s_->signal.fd; }
    printer_io check() override {
        return access(dir_.c_str(), W_OK | X_OK) == 0 ? printer_io::ok : printer_io::off;
    }

    void job_begin(const job_info& j) override {
        drop();
        info_ = j;
        ext_ = ".pdf";
        in_job_ = true;
        std::lock_guard<std::mutex> l(s_->m);
        s_->state = job_state::running;
        s_->error.clear();
    }

    void job_format(const std::string& mime) override {
        ext_ = mime == "application/vnd.hp-PCL" ? ".pcl"
               : mime == "application/postscript" ? ".ps"
                                                  : ".pdf";
    }

    printer_io open() override {
        if (!in_job_) return check();
        drop();
        return start_file() ? printer_io::ok : printer_io::off;
    }

    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        taken = 0;
        std::lock_guard<std::mutex> l(s_->m);
        if (s_->state == job_state::failed) return printer_io::error;
        if (s_->fd < 0) return printer_io::off;
        std::size_t room = s_->queue.room(QUEUE_BYTES);
        if (room == 0) {
            s_->signal.raise();
            return printer_io::would_block;
        }
        taken = std::min(n, room);
        s_->queue.put(p, taken);
        s_->cv.notify_all();
        return printer_io::ok;
    }

    void job_end() override {
        std::lock_guard<std::mutex> l(s_->m);
        if (s_->fd < 0) return;
        s_->end = true;
        s_->cv.notify_all();
    }

    job_state job_poll() override {
        job_state st;
        std::string path;
        {
            std::lock_guard<std::mutex> l(s_->m);
            st = s_->state;
            path = s_->path;
        }
        if (st != job_state::running && in_job_) {
            in_job_ = false;
            if (st == job_state::done && ext_ != ".pdf" && !terminal_on_stderr()) {
                const char* tool = ext_ == ".pcl" ? "gpcl6" : "ps2pdf";
                log_printf(LOG_PRIORITY_EVENT,
                           "%s: %s kept as %s: no %s on the PATH to make a PDF of it",
                           uri_.c_str(), info_.name.c_str(), path.c_str(), tool);
            }
        }
        return st;
    }

    void job_cancel() override {
        drop();
        in_job_ = false;
        std::lock_guard<std::mutex> l(s_->m);
        s_->state = job_state::done;
    }

    std::string job_error() const override {
        std::lock_guard<std::mutex> l(s_->m);
        return s_->error;
    }

  private:
    // The hidden file the job is written to, handed to the writer thread.
    bool start_file() {
        time_t t = time(nullptr);
        tm lt;
        localtime_r(&t, &lt);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &lt);
        std::string port = info_.name.substr(0, 4);  // "lptN"
        std::string base = stamp + ("-" + safe(port)) + "-" + safe(info_.user);
        std::string why, temp;
        int fd = -1;
        for (int k = 1; k < NAME_TRIES; ++k) {
            temp = dir_ + "/." + base + "-" + std::to_string(k) + ".part";
            // Print data is people's documents: for the output's owner (0600 unless
            // mode= says otherwise), and never through a link that another user planted
            // on the way to DIR.
            fd = safe_open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_, why);
            if (fd >= 0 || errno != EEXIST) break;
        }
        std::lock_guard<std::mutex> l(s_->m);
        if (fd < 0) {
            s_->error = "open " + temp + ": " + why;
            return false;
        }
        s_->fd = fd;
        s_->temp = temp;
        s_->base = base;
        s_->ext = ext_;
        s_->path.clear();
        s_->end = false;
        s_->state = job_state::running;
        return true;
    }

    // An unfinished file goes.
    void drop() {
        std::lock_guard<std::mutex> l(s_->m);
        ++s_->gen;
        s_->queue.clear();
        s_->room();
        if (s_->fd >= 0 && !s_->busy) {
            close(s_->fd);
            unlink(s_->temp.c_str());
        }
        s_->fd = -1;
        s_->temp.clear();
        s_->end = false;
    }

    std::string uri_, dir_;
    unsigned mode_;  // of each file
    std::shared_ptr<shared> s_;
    std::thread thread_;
    job_info info_;
    bool in_job_ = false;
    std::string ext_ = ".pdf";
};

}  // namespace

std::unique_ptr<printer_backend> printer_open_pdf(const std::string& uri, unsigned mode,
                                                  std::string& err) {
    std::string dir = uri.substr(4);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st;
    if (dir.empty()) {
        err = uri + ": expected pdf:DIR";
        return nullptr;
    }
    if (stat(dir.c_str(), &st) != 0) {
        err = uri + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = uri + ": not a directory";
        return nullptr;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        err = uri + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<pdf_printer>(uri, dir, mode);
}
