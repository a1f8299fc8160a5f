// The rendering printer in front of a job backend. Per attempt at a job:
//
//   main thread: write() queues the job's bytes (bounded) for the worker and hands the
//                PDF the worker made so far to the backend behind, as far as it takes it;
//   worker:      feeds the bytes to the interpreter, whose PDF writer queues its output
//                (bounded: the worker waits for the main thread to take it).
//
// With emulate=auto the main thread looks at the job's first bytes first: PDF,
// PostScript and PCL go to the backend as they are, with their own document format
// (into pdf:, PostScript through ps2pdf and PCL through gpcl6, children of the worker);
// anything else is rendered. Whatever fails in an attempt makes the job break, so it is
// sent again whole; a converter that fails makes it fail.
#include "printers/render_job.h"
#include "printers/byte_queue.h"
#include "printers/wait_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/helper_thread.h"
#include "render/detect.h"
#include "render/interpreter.h"

extern char** environ;

namespace {

constexpr std::size_t IN_BYTES = 262144;    // job bytes queued for the worker
constexpr std::size_t OUT_BYTES = 1 << 20;  // PDF queued for the backend
constexpr std::size_t PUMP_BYTES = 65536;   // PDF handed on in one call of the main loop
// PDF the worker gathers before it hands it on (or less, once the job's bytes so far
// are rendered): Cairo writes in pieces of a few bytes, and a lock per piece would make
// the main loop wait for the worker.
constexpr std::size_t HAND_BYTES = 65536;
constexpr int WORKER_NICE = 10;  // a busy processor goes to the main loop before the rendering
constexpr int CHILD_POLL_MS = 10;           // a converter's pipes, between looks at the queue

enum class route : uint8_t { undecided, pass, render, convert };
enum class outcome : uint8_t { idle, running, done, failed };

// The paper as Debian's libpaper names it ($PAPERSIZE, /etc/papersize); A4 otherwise.
render_paper system_paper() {
    std::string name;
    if (const char* p = std::getenv("PAPERSIZE")) {
        name = p;
    } else {
        std::ifstream f("/etc/papersize");
        std::getline(f, name);
    }
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.rfind("letter", 0) == 0) return PAPER_LETTER;
    if (name.rfind("legal", 0) == 0) return PAPER_LEGAL;
    return PAPER_A4;
}

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(at, colon - at);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        at = colon + 1;
    }
    return false;
}

// What the main thread and the worker share.
struct shared {
    std::mutex m;
    std::condition_variable cv;
    wait_signal signal;
    bool stop = false;
    uint64_t gen = 0;      // the attempt; a new one drops what the old one queued
    bool pending = false;  // an attempt for the worker to start
    route how = route::render;
    std::vector<std::string> argv;  // the converter
    job_info info;
    byte_queue in;
    bool end = false;
    std::vector<uint8_t> out;
    std::size_t out_head = 0;
    outcome state = outcome::idle;
    std::string error;
    std::optional<uint64_t> pages;  // what the interpreter drew, once rendered

    std::size_t in_queued() const { return in.queued(); }
    std::size_t out_queued() const { return out.size() - out_head; }
    // Under m: something changed for the main thread; its eventfd turns writable.
    void wake_main() { signal.lower(); }
    bool gone(uint64_t g) const { return stop || gen != g; }
};

class worker {
  public:
    worker(std::shared_ptr<shared> s, render_choice c) : s_(std::move(s)), c_(std::move(c)) {}

    void run() {
        std::string ignored;  // refused: the rendering merely competes as an equal
        helper_thread_start(WORKER_NICE, ignored);
        for (;;) {
            uint64_t gen;
            route how;
            std::vector<std::string> argv;
            job_info info;
            {
                std::unique_lock<std::mutex> l(s_->m);
                s_->cv.wait(l, [&] { return s_->stop || s_->pending; });
                if (s_->stop) return;
                s_->pending = false;
                gen = s_->gen;
                how = s_->how;
                argv = s_->argv;
                info = s_->info;
            }
            std::string error;
            std::optional<uint64_t> pages;
            bool ok = how == route::convert ? convert(gen, argv, error)
                                            : render(gen, info, error, pages);
            std::lock_guard<std::mutex> l(s_->m);
            if (s_->gen == gen) {
                s_->state = ok ? outcome::done : outcome::failed;
                s_->error = error;
                s_->pages = pages;
                s_->wake_main();
            }
        }
    }

  private:
    // Job bytes, up to `max`, into `buf`; false when the attempt is over (`end` then says
    // whether it ended rather than went).
    bool take(uint64_t gen, std::vector<uint8_t>& buf, bool wait, bool& end) {
        std::unique_lock<std::mutex> l(s_->m);
        if (wait) {
            s_->cv.wait(l, [&] { return s_->gone(gen) || s_->in_queued() > 0 || s_->end; });
        }
        end = false;
        if (s_->gone(gen)) return false;
        // All that is queued, by swapping: the lock is held for no copy.
        std::size_t n = s_->in_queued();
        s_->in.take_all(buf);
        s_->wake_main();
        end = n == 0 && s_->end;
        return true;
    }

    // PDF for the main thread to hand on, once there is room for it; `pdf` is left
    // empty. Where the main thread took all before, it is handed over by swapping.
    bool put(uint64_t gen, std::vector<uint8_t>& pdf) {
        std::unique_lock<std::mutex> l(s_->m);
        s_->cv.wait(l, [&] { return s_->gone(gen) || s_->out_queued() < OUT_BYTES; });
        if (s_->gone(gen)) return false;
        if (s_->out_queued() == 0) {
            s_->out.clear();
            s_->out_head = 0;
            s_->out.swap(pdf);
        } else {
            s_->out.insert(s_->out.end(), pdf.begin(), pdf.end());
        }
        pdf.clear();
        s_->wake_main();
        return true;
    }

    bool render(uint64_t gen, const job_info& info, std::string& error,
                std::optional<uint64_t>& pages) {
        bool gone = false;
        std::vector<uint8_t> pdf;  // made, not yet handed on
        auto hand_on = [&] {
            if (!gone && !pdf.empty()) gone = !put(gen, pdf);
        };
        pdf_writer w(
            c_.paper,
            [&](const unsigned char* p, std::size_t n) {
                if (gone) return false;
                pdf.insert(pdf.end(), p, p + n);
                if (pdf.size() >= HAND_BYTES) hand_on();
                return !gone;
            },
            info.name, info.user);
        render_interpreter in(c_.setup, w);
        std::vector<uint8_t> buf;
        for (;;) {
            bool end;
            if (!take(gen, buf, true, end)) return false;
            if (end) break;
            in.feed(buf.data(), buf.size());
            hand_on();  // the pages of the bytes so far go on now, not with the next ones
            if (gone) return false;
        }
        in.finish();
        pages = in.pages();
        error = w.finish();
        hand_on();
        if (gone) return false;
        if (!error.empty()) error = "render " + info.name + ": " + error;
        return error.empty();
    }

    // The job through a converter: its bytes to the child's input, its output on.
    bool convert(uint64_t gen, const std::vector<std::string>& argv, std::string& error) {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0) {
            error = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        if (pipe2(from, O_CLOEXEC) != 0) {
            error = std::string("pipe: ") + std::strerror(errno);
            close(to[0]);
            close(to[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to[0], 0);
        posix_spawn_file_actions_adddup2(&fa, from[1], 1);
        // Its chatter would land in the server's log or on its screen.
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid;
        int e = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(to[0]);
        close(from[1]);
        if (e != 0) {
            close(to[1]);
            close(from[0]);
            error = argv[0] + ": " + std::strerror(e);
            return false;
        }
        fcntl(to[1], F_SETFL, O_NONBLOCK);
        fcntl(from[0], F_SETFL, O_NONBLOCK);
        int in_fd = to[1];
        std::vector<uint8_t> buf;
        std::size_t at = 0;
        bool went = false, ended = false;
        std::vector<uint8_t> chunk;
        for (;;) {
            if (in_fd >= 0 && at == buf.size() && !ended) {
                buf.clear();
                at = 0;
                if (!take(gen, buf, false, ended)) {
                    went = true;
                    break;
                }
            }
            if (in_fd >= 0 && at == buf.size() && ended) {
                close(in_fd);
                in_fd = -1;
            }
            pollfd f[2] = {{from[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
            bool feeding = in_fd >= 0 && at < buf.size();
            if (poll(f, feeding ? 2 : 1, CHILD_POLL_MS) < 0 && errno != EINTR) break;
            if (feeding && (f[1].revents & (POLLOUT | POLLERR))) {
                ssize_t w = ::write(in_fd, buf.data() + at, buf.size() - at);
                if (w > 0) at += static_cast<std::size_t>(w);
                if (w < 0 && errno == EPIPE) at = buf.size();  // it stopped reading
            }
            if (f[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                chunk.resize(HAND_BYTES);
                ssize_t r = read(from[0], chunk.data(), chunk.size());
                if (r == 0) break;
                chunk.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
                if (r > 0 && !put(gen, chunk)) {
                    went = true;
                    break;
                }
            }
            std::lock_guard<std::mutex> l(s_->m);
            if (s_->gone(gen)) {
                went = true;
                break;
            }
        }
        if (in_fd >= 0) close(in_fd);
        close(from[0]);
        if (went) kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (went) return false;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            error = argv[0] + " could not convert the job (" +
                    (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                       : "killed by signal " + std::to_string(WTERMSIG(status))) +
                    ")";
            return false;
        }
        return true;
    }

    std::shared_ptr<shared> s_;
    render_choice c_;
};

class render_printer final : public byte_printer {
  public:
    render_printer(std::unique_ptr<printer_backend> inner, render_choice c)
        : inner_(std::move(inner)), c_(c), s_(std::make_shared<shared>()) {
        thread_ = std::thread([w = worker(s_, c)]() mutable { w.run(); });
    }

    ~render_printer() override {
        {
            std::lock_guard<std::mutex> l(s_->m);
            s_->stop = true;
        }
        s_->cv.notify_all();
        thread_.join();
    }

    bool jobs() const override { return true; }
    bool keeps_partial() const override { return false; }  // a PDF cut short prints nothing
    int wait_fd() const override { return on_inner_ ? inner_->wait_fd() : s_->signal.fd; }

    printer_io check() override {
        if (!in_job_ || how_ != route::undecided) return inner_->check();
        return printer_io::ok;
    }

    void job_begin(const job_info& j) override {
        inner_->job_begin(j);
        in_job_ = true;
        attempt_ = false;
        pages_.reset();
        std::lock_guard<std::mutex> l(s_->m);
        s_->info = j;
    }

    // A fresh attempt at the job.
    printer_io open() override {
        if (!in_job_) return inner_->open();
        drop_attempt();
        pages_.reset();
        attempt_ = true;
        head_.clear();
        how_ = route::undecided;
        if (c_.emulation != printer_emulation::detect) return decide(job_language::escp);
        return printer_io::ok;
    }

    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        taken = 0;
        on_inner_ = false;
        if (!attempt_ || broken_) return printer_io::off;
        if (how_ == route::undecided) {
            taken = std::min(n, DETECT_BYTES - head_.size());
            head_.insert(head_.end(), p, p + taken);
            job_language l = detect_language(head_.data(), head_.size(), false);
            if (l == job_language::undecided) return printer_io::ok;
            printer_io r = decide(l);
            return r == printer_io::ok ? printer_io::ok : r;
        }
        if (!push_head()) return blocked();
        if (how_ == route::pass) {
            printer_io r = inner_->write(p, n, taken);
            on_inner_ = r == printer_io::would_block;
            return r;
        }
        if (!pump()) return printer_io::error;
        std::lock_guard<std::mutex> l(s_->m);
        std::size_t room = s_->in.room(IN_BYTES);
        if (room == 0) return blocked_locked();
        taken = std::min(n, room);
        s_->in.put(p, taken);
        s_->cv.notify_all();
        return printer_io::ok;
    }

    void job_end() override {
        if (!attempt_) return;
        ended_ = true;
        if (how_ == route::undecided)
            decide(detect_language(head_.data(), head_.size(), true));
    }

    job_state job_poll() override {
        if (!in_job_) return job_state::done;
        if (!attempt_) return job_state::running;
        if (broken_) return broken();
        if (!ended_ || !push_head()) return job_state::running;
        if (how_ != route::pass && !inner_ended_) {
            {
                std::lock_guard<std::mutex> l(s_->m);
                if (!s_->end) {
                    s_->end = true;
                    s_->cv.notify_all();
                }
            }
            if (!pump()) return inner_verdict();
            std::lock_guard<std::mutex> l(s_->m);
            if (s_->state == outcome::failed) {
                error_ = s_->error;
                return over(job_state::failed);
            }
            if (s_->state != outcome::done || s_->out_queued() > 0 || out_at_ < out_.size())
                return job_state::running;
            pages_ = s_->pages;
        }
        if (!inner_ended_) {
            inner_->job_end();
            inner_ended_ = true;
        }
        return inner_verdict();
    }

    void job_cancel() override {
        drop_attempt();
        inner_->job_cancel();
        in_job_ = attempt_ = false;
    }

    std::string job_error() const override { return error_.empty() ? inner_->job_error() : error_; }
    std::optional<uint64_t> job_pages() const override { return pages_; }

  private:
    // How the job goes, now that its language is known; opens the backend for it.
    printer_io decide(job_language l) {
        std::string format = "application/pdf";
        std::vector<std::string> argv;
        how_ = route::render;
        if (l == job_language::pdf) {
            how_ = route::pass;
        } else if (l == job_language::postscript || l == job_language::pcl) {
            const char* tool = l == job_language::postscript ? "ps2pdf" : "gpcl6";
            if (c_.into_file && on_path(tool)) {
                how_ = route::convert;
                if (l == job_language::postscript) {
                    argv = {"ps2pdf", "-", "-"};
                } else {
                    argv = {"gpcl6", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                            "-sOutputFile=-", "-"};
                }
            } else {
                how_ = route::pass;
                format = job_language_mime(l);
            }
        }
        inner_->job_format(format);
        printer_io r = inner_->open();
        if (r != printer_io::ok) {
            broken_ = true;
            return r;
        }
        if (how_ != route::pass) {
            std::lock_guard<std::mutex> g(s_->m);
            s_->how = how_;
            s_->argv = argv;
            s_->state = outcome::running;
            s_->pending = true;
            s_->cv.notify_all();
        }
        return printer_io::ok;
    }

    // The bytes looked at before the route was known go first; false while they wait.
    bool push_head() {
        if (head_at_ >= head_.size()) return true;
        if (how_ == route::pass) {
            std::size_t taken = 0;
            printer_io r = inner_->write(head_.data() + head_at_, head_.size() - head_at_, taken);
            head_at_ += taken;
            on_inner_ = r == printer_io::would_block;
            if (r != printer_io::ok && r != printer_io::would_block) broken_ = true;
        } else {
            std::lock_guard<std::mutex> l(s_->m);
            s_->in.put(head_.data() + head_at_, head_.size() - head_at_);
            head_at_ = head_.size();
            s_->cv.notify_all();
        }
        return head_at_ >= head_.size();
    }

    // The PDF made so far to the backend, as far as it takes it; false when it failed.
    // What the worker queued is taken whole by swapping, so the lock is held for no copy.
    bool pump() {
        for (std::size_t handed = 0; handed < PUMP_BYTES;) {
            if (out_at_ == out_.size()) {
                out_.clear();
                out_at_ = 0;
                std::lock_guard<std::mutex> l(s_->m);
                if (s_->out_queued() == 0) return true;
                out_.swap(s_->out);
                out_at_ = s_->out_head;
                s_->out_head = 0;
                s_->cv.notify_all();
            }
            std::size_t n = std::min(out_.size() - out_at_, PUMP_BYTES - handed);
            std::size_t taken = 0;
            printer_io r = inner_->write(out_.data() + out_at_, n, taken);
            taken = std::min(taken, n);
            out_at_ += taken;
            handed += taken;
            if (r == printer_io::would_block || (r == printer_io::ok && taken == 0)) {
                on_inner_ = true;
                return true;
            }
            if (r != printer_io::ok) return false;
        }
        return true;
    }

    printer_io blocked() { return printer_io::would_block; }

    // Under s_->m: the main loop waits for the worker (unless it waits for the backend).
    printer_io blocked_locked() {
        if (!on_inner_) s_->signal.raise();
        return printer_io::would_block;
    }

    job_state inner_verdict() {
        job_state st = inner_->job_poll();
        if (st == job_state::running && !inner_ended_) return broken();
        if (st == job_state::away) {
            broken();  // the same fresh start, but nothing reached the printer
            return st;
        }
        return st == job_state::running ? st : over(st);
    }

    job_state broken() {
        drop_attempt();
        attempt_ = false;
        return job_state::broken;
    }

    job_state over(job_state st) {
        drop_attempt();
        in_job_ = attempt_ = false;
        return st;
    }

    void drop_attempt() {
        {
            std::lock_guard<std::mutex> l(s_->m);
            ++s_->gen;
            s_->pending = false;
            s_->in.clear();
            s_->out.clear();
            s_->out_head = 0;
            s_->end = false;
            s_->state = outcome::idle;
            s_->error.clear();
            s_->pages.reset();
            s_->wake_main();
        }
        s_->cv.notify_all();
        head_.clear();
        head_at_ = 0;
        out_.clear();
        out_at_ = 0;
        how_ = route::undecided;
        ended_ = inner_ended_ = broken_ = on_inner_ = false;
        error_.clear();
    }

    std::unique_ptr<printer_backend> inner_;
    render_choice c_;
    std::shared_ptr<shared> s_;
    std::thread thread_;
    bool in_job_ = false, attempt_ = false, ended_ = false, inner_ended_ = false,
         broken_ = false, on_inner_ = false;
    route how_ = route::undecided;
    std::vector<uint8_t> head_;
    std::size_t head_at_ = 0;
    std::vector<uint8_t> out_;  // PDF taken from the worker, not yet taken by the backend
    std::size_t out_at_ = 0;
    std::string error_;
    std::optional<uint64_t> pages_;  // of the last attempt rendered whole
};

}  // namespace

bool render_asked(const printer_options& o) {
    return o.emulate != printer_emulation::unset && o.emulate != printer_emulation::raw;
}

render_choice render_choice_of(const printer_options& o, bool into_file) {
    render_choice c;
    c.into_file = into_file;
    c.emulation = o.emulate == printer_emulation::unset ? printer_emulation::fx : o.emulate;
    switch (c.emulation) {
        case printer_emulation::lq:
            c.setup.emulation = render_emulation::lq;
            break;
        case printer_emulation::ibm:
            c.setup.emulation = render_emulation::ibm;
            break;
        case printer_emulation::text:
            c.setup.emulation = render_emulation::text;
            break;
        default:
            c.setup.emulation = render_emulation::fx;
    }
    if (o.paper.empty() || !render_paper_named(o.paper, c.paper)) c.paper = system_paper();
    c.setup.wide = o.paper == "wide";
    c.setup.autolf = o.autolf;
    c.setup.code_page = o.charset == printer_charset::cp850  ? render_code_page::cp850
                        : o.charset == printer_charset::none ? render_code_page::latin1
                                                             : render_code_page::cp437;
    return c;
}

std::unique_ptr<printer_backend> printer_render(std::unique_ptr<printer_backend> inner,
                                                const render_choice& c) {
    return std::make_unique<render_printer>(std::move(inner), c);
}
