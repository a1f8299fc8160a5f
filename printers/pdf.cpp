// pdf:DIR: each job becomes a file in DIR, YYYYMMDD-HHMMSS-lptN-STATION.pdf, never
// overwriting another (-2, -3, ... instead). What it is handed is the file's content:
// the PDF a rendering printer in front of it makes (printers/render_job.h), or, with
// emulate=auto, a job's own PDF, or its PCL where no converter is at hand (then NAME.pcl,
// with a line in the log saying why). The file is written under a hidden name in DIR and
// takes its final name only when it is complete, so a folder watcher or a reader never
// meets half a file; an unfinished one (cancel, restart) is removed.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/safe_open.h"
#include "platform/service_log.h"
#include "platform/terminal.h"
#include "printers/backends.h"

namespace {

constexpr int NAME_TRIES = 1000;

// A file name part: letters, digits, '.', '-' and '_' only.
std::string safe(const std::string& s) {
    std::string out;
    for (char c : s)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return out.empty() ? "station" : out;
}

class pdf_printer final : public byte_printer {
  public:
    pdf_printer(std::string uri, std::string dir, unsigned mode)
        : uri_(std::move(uri)), dir_(std::move(dir)), mode_(mode) {}
    ~pdf_printer() override { drop(); }

    bool jobs() const override { return true; }
    bool keeps_partial() const override { return false; }  // a half-made file is no print
    printer_io check() override {
        return access(dir_.c_str(), W_OK | X_OK) == 0 ? printer_io::ok : printer_io::off;
    }

    void job_begin(const job_info& j) override {
        drop();
        info_ = j;
        ext_ = ".pdf";
        state_ = job_state::running;
        in_job_ = true;
        error_.clear();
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
        if (fd_ < 0) return printer_io::off;
        for (;;) {
            ssize_t r = ::write(fd_, p, n);
            if (r >= 0) {
                taken = static_cast<std::size_t>(r);
                return printer_io::ok;
            }
            if (errno == EINTR) continue;
            error_ = "write " + temp_ + ": " + std::strerror(errno);
            drop();
            state_ = job_state::failed;
            in_job_ = false;
            return printer_io::error;
        }
    }

    void job_end() override {
        if (fd_ < 0) return;
        int r = fdatasync(fd_);
        if (close(fd_) != 0) r = -1;
        fd_ = -1;
        if (r != 0) {
            error_ = "write " + temp_ + ": " + std::strerror(errno);
        } else if (!finish_name()) {
            error_ = "rename " + temp_ + ": " + std::strerror(errno);
        }
        if (!error_.empty()) {
            unlink(temp_.c_str());
            temp_.clear();
            state_ = job_state::failed;
        } else {
            state_ = job_state::done;
            if (ext_ != ".pdf" && !terminal_on_stderr()) {
                const char* tool = ext_ == ".pcl" ? "gpcl6" : "ps2pdf";
                log_printf(LOG_PRIORITY_EVENT, "%s: %s kept as %s: no %s on the PATH to make a PDF of it",
                           uri_.c_str(), info_.name.c_str(), path_.c_str(), tool);
            }
        }
        in_job_ = false;
    }

    job_state job_poll() override { return state_; }
    void job_cancel() override {
        drop();
        state_ = job_state::done;
        in_job_ = false;
    }
    std::string job_error() const override { return error_; }

  private:
    std::string base() const {
        time_t t = time(nullptr);
        tm lt;
        localtime_r(&t, &lt);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &lt);
        std::string port = info_.name.substr(0, 4);  // "lptN"
        return stamp + ("-" + safe(port)) + "-" + safe(info_.user);
    }

    // The hidden file the job is written to.
    bool start_file() {
        base_ = base();
        std::string why;
        for (int k = 1; k < NAME_TRIES; ++k) {
            temp_ = dir_ + "/." + base_ + "-" + std::to_string(k) + ".part";
            // Print data is people's documents: for the output's owner (0600 unless
            // mode= says otherwise), and never through a link that another user planted
            // on the way to DIR.
            fd_ = safe_open(temp_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_, why);
            if (fd_ >= 0 || errno != EEXIST) break;
        }
        if (fd_ < 0) {
            error_ = "open " + temp_ + ": " + why;
            temp_.clear();
            return false;
        }
        return true;
    }

    // The complete file under its final name, the first one free.
    bool finish_name() {
        for (int k = 1; k < NAME_TRIES; ++k) {
            path_ = dir_ + "/" + base_ + (k == 1 ? "" : "-" + std::to_string(k)) + ext_;
            if (renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) ==
                0) {
                temp_.clear();
                return true;
            }
            if (errno == EINVAL) {
                // A file system without RENAME_NOREPLACE: a link never replaces either.
                if (link(temp_.c_str(), path_.c_str()) == 0) {
                    unlink(temp_.c_str());
                    temp_.clear();
                    return true;
                }
            }
            if (errno != EEXIST) return false;
        }
        errno = EEXIST;
        return false;
    }

    // An unfinished file goes.
    void drop() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        if (!temp_.empty()) unlink(temp_.c_str());
        temp_.clear();
    }

    std::string uri_, dir_;
    unsigned mode_;  // of each file
    job_info info_;
    bool in_job_ = false;
    job_state state_ = job_state::done;
    std::string error_, base_, temp_, path_, ext_ = ".pdf";
    int fd_ = -1;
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
