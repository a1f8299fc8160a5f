// IPP printers and CUPS queues through libcups: ipp://HOST[:PORT]/PATH, ipps://...,
// cups:QUEUE and cups: (the default destination, CUPS_SERVER honoured). One IPP job per
// print job: Create-Job with the job's name and user, one document of `format`.
//
// libcups blocks, so the whole IPP conversation runs on a worker thread of the backend.
// The main thread only puts bytes into a bounded queue; the queue's eventfd is kept full
// (not writable) while the queue has no room and is emptied by the worker when room
// comes, so the main loop waits on it with poll() like on any printer. Between jobs the
// worker asks the printer for its state every few seconds (stopped or not accepting:
// off; media-empty: paper out).
#include <cups/cups.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "printers/backends.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t QUEUE_BYTES = 262144;  // bytes between the main thread and the worker
constexpr std::size_t CHUNK = 65536;         // bytes handed to libcups at a time
constexpr int CONNECT_MS = 5000;
constexpr auto PROBE_EVERY = 5s;  // between looks at an idle printer's state
constexpr auto JOB_POLL = 1s;     // between looks at a job the printer is printing
constexpr uint64_t EVENTFD_FULL = 0xfffffffffffffffeULL;

enum class attempt { running, done, broken, failed };

// What the main thread and the worker share, kept alive by both.
struct shared {
    std::mutex m;
    std::condition_variable cv;
    int efd = -1;
    bool efd_full = false;
    bool stop = false;
    // The current attempt at the current job; a new generation drops the old one.
    uint64_t gen = 0;
    bool pending = false;  // a new attempt for the worker to start
    bool end = false;
    bool cancel = false;
    job_info info;
    std::vector<uint8_t> queue;
    std::size_t head = 0;
    attempt state = attempt::done;
    std::string error;
    printer_io dev = printer_io::ok;  // the printer as last seen
    int job_id = 0;

    std::size_t queued() const { return queue.size() - head; }

    // Under m: the queue has room again; the eventfd turns writable.
    void room() {
        if (!efd_full) return;
        uint64_t v;
        if (read(efd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) efd_full = false;
    }
};

class ipp_printer final : public byte_printer {
  public:
    ipp_printer(std::string uri, std::string queue, bool is_cups, std::string format)
        : s_(std::make_shared<shared>()) {
        s_->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        worker_ =
            std::thread(run, s_, std::move(uri), std::move(queue), is_cups, std::move(format));
    }

    ~ipp_printer() override {
        {
            std::lock_guard<std::mutex> l(s_->m);
            s_->stop = true;
            s_->cancel = true;
            ++s_->gen;
        }
        s_->cv.notify_all();
        // A worker caught in a call to an unresponsive printer is left to the exit.
        worker_.detach();
    }

    bool jobs() const override { return true; }
    bool keeps_partial() const override { return false; }  // an unfinished IPP job is aborted
    int wait_fd() const override { return s_->efd; }

    void job_begin(const job_info& j) override {
        std::lock_guard<std::mutex> l(s_->m);
        s_->info = j;
        in_job_ = true;
        started_ = false;
    }

    // A fresh attempt at the job: whatever an earlier one queued is dropped.
    printer_io open() override {
        std::lock_guard<std::mutex> l(s_->m);
        if (!in_job_) return s_->dev;
        ++s_->gen;
        s_->pending = true;
        s_->end = s_->cancel = false;
        s_->queue.clear();
        s_->head = 0;
        s_->state = attempt::running;
        s_->error.clear();
        s_->room();
        started_ = true;
        s_->cv.notify_all();
        return printer_io::ok;
    }

    printer_io check() override {
        std::lock_guard<std::mutex> l(s_->m);
        if (in_job_ && started_)
            return s_->state == attempt::running ? printer_io::ok : printer_io::off;
        return s_->dev;
    }

    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        taken = 0;
        std::lock_guard<std::mutex> l(s_->m);
        if (!in_job_ || !started_ || s_->state != attempt::running) return printer_io::off;
        if (s_->head > 0 && s_->head == s_->queue.size()) {
            s_->queue.clear();
            s_->head = 0;
        }
        std::size_t room = QUEUE_BYTES > s_->queued() ? QUEUE_BYTES - s_->queued() : 0;
        if (room == 0) {
            if (!s_->efd_full) {
                uint64_t v = EVENTFD_FULL;
                if (::write(s_->efd, &v, sizeof v) == static_cast<ssize_t>(sizeof v))
                    s_->efd_full = true;
            }
            return printer_io::would_block;
        }
        taken = std::min(n, room);
        s_->queue.insert(s_->queue.end(), p, p + taken);
        s_->cv.notify_all();
        return printer_io::ok;
    }

    void job_end() override {
        std::lock_guard<std::mutex> l(s_->m);
        s_->end = true;
        s_->cv.notify_all();
    }

    job_state job_poll() override {
        std::lock_guard<std::mutex> l(s_->m);
        if (!in_job_ || !started_) return job_state::running;
        switch (s_->state) {
            case attempt::running:
                return job_state::running;
            case attempt::done:
                in_job_ = false;
                return job_state::done;
            case attempt::failed:
                in_job_ = false;
                return job_state::failed;
            case attempt::broken:
                started_ = false;
                return job_state::broken;
        }
        return job_state::running;
    }

    void job_cancel() override {
        std::lock_guard<std::mutex> l(s_->m);
        s_->cancel = true;
        s_->cv.notify_all();
        in_job_ = false;
    }

    std::string job_error() const override {
        std::lock_guard<std::mutex> l(s_->m);
        return s_->error;
    }

  private:
    static void run(std::shared_ptr<shared> s, std::string uri, std::string queue, bool is_cups,
                    std::string format);

    std::shared_ptr<shared> s_;
    std::thread worker_;
    bool in_job_ = false;
    bool started_ = false;
};

// The worker's side: one destination, one connection per attempt.
struct conversation {
    std::shared_ptr<shared> s;
    std::string uri, queue, format;
    bool is_cups;

    cups_dest_t* dest() {
        if (!is_cups) return cupsGetDestWithURI(nullptr, uri.c_str());
        return cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.empty() ? nullptr : queue.c_str(),
                                nullptr);
    }

    // The connection for a destination. A scheduler's queue is reached at the scheduler
    // itself (CUPS_SERVER, or the local one), not at the host its URI happens to name.
    http_t* connect(cups_dest_t* d, char* resource, std::size_t size) {
        if (!is_cups) {
            return cupsConnectDest(d, CUPS_DEST_FLAGS_NONE, CONNECT_MS, nullptr, resource, size,
                                   nullptr, nullptr);
        }
        std::snprintf(resource, size, "/printers/%s", d->name);
        return httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                            CONNECT_MS, nullptr);
    }

    std::string where() const { return is_cups ? "cups:" + queue : uri; }

    // The URI the destination gives for itself, else the one we were given.
    const char* printer_uri(cups_dest_t* d) const {
        const char* u = cupsGetOption("printer-uri-supported", d->num_options, d->options);
        return u ? u : uri.c_str();
    }

    void report(uint64_t gen, attempt a, const std::string& error, printer_io dev) {
        std::lock_guard<std::mutex> l(s->m);
        s->dev = dev;
        if (gen != s->gen) return;
        s->state = a;
        s->error = error;
        s->room();  // a main thread waiting for room must hear of it
    }

    // The printer's state from its attributes; off when it cannot be asked.
    printer_io probe() {
        cups_dest_t* d = dest();
        if (!d) return printer_io::off;
        char resource[256];
        http_t* http = connect(d, resource, sizeof resource);
        printer_io dev = printer_io::off;
        if (http) {
            ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
            ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                         printer_uri(d));
            static const char* const want[] = {"printer-state", "printer-state-reasons",
                                               "printer-is-accepting-jobs"};
            ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3,
                          nullptr, want);
            if (ipp_t* resp = cupsDoRequest(http, req, resource)) {
                dev = printer_io::ok;
                ipp_attribute_t* a = ippFindAttribute(resp, "printer-state", IPP_TAG_ENUM);
                if (a && ippGetInteger(a, 0) == IPP_PSTATE_STOPPED) dev = printer_io::off;
                a = ippFindAttribute(resp, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
                if (a && !ippGetBoolean(a, 0)) dev = printer_io::off;
                a = ippFindAttribute(resp, "printer-state-reasons", IPP_TAG_KEYWORD);
                for (int i = 0; a && i < ippGetCount(a); ++i) {
                    const char* r = ippGetString(a, i, nullptr);
                    if (r && std::strncmp(r, "media-empty", 11) == 0) dev = printer_io::paper_out;
                }
                ippDelete(resp);
            }
            httpClose(http);
        }
        cupsFreeDests(1, d);
        return dev;
    }

    // An IPP printer has the job once it says so: completed, or aborted (then it goes
    // again whole). A scheduler's queue has it as soon as the document is in.
    attempt outcome(uint64_t gen, http_t* http, cups_dest_t* d, const char* resource, int job_id,
                    std::string& error) {
        const char* target = printer_uri(d);
        for (;;) {
            ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
            ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, target);
            ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
            ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                         "job-state");
            int state = 0;
            if (ipp_t* resp = cupsDoRequest(http, req, resource)) {
                if (ipp_attribute_t* a = ippFindAttribute(resp, "job-state", IPP_TAG_ENUM))
                    state = ippGetInteger(a, 0);
                ippDelete(resp);
            }
            if (state == 0 || state == IPP_JSTATE_COMPLETED)
                return attempt::done;  // not told: it took it
            if (state == IPP_JSTATE_ABORTED) {
                error = where() + ": the printer aborted job " + std::to_string(job_id);
                return attempt::broken;
            }
            if (state == IPP_JSTATE_CANCELED) {
                error =
                    where() + ": job " + std::to_string(job_id) + " was cancelled at the printer";
                return attempt::failed;
            }
            std::unique_lock<std::mutex> l(s->m);
            if (s->cv.wait_for(l, JOB_POLL,
                               [&] { return s->gen != gen || s->cancel || s->stop; })) {
                return attempt::done;  // cancelled meanwhile: what follows is the cancel's
            }
        }
    }

    void cancel_job(cups_dest_t* d, int job_id) {
        if (job_id <= 0) return;
        char resource[256];
        http_t* http = connect(d, resource, sizeof resource);
        if (!http) return;
        cupsCancelDestJob(http, d, job_id);
        httpClose(http);
    }

    void attempt_job(uint64_t gen, const job_info& info) {
        cups_dest_t* d = dest();
        if (!d) {
            bool missing = cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
            report(gen, missing ? attempt::failed : attempt::broken,
                   where() + ": " + cupsLastErrorString(), printer_io::off);
            return;
        }
        char resource[256];
        http_t* http = connect(d, resource, sizeof resource);
        if (!http) {
            report(gen, attempt::broken, where() + ": " + cupsLastErrorString(), printer_io::off);
            cupsFreeDests(1, d);
            return;
        }
        cups_dinfo_t* dinfo = cupsCopyDestInfo(http, d);
        cupsSetUser(info.user.c_str());
        int job_id = 0;
        ipp_status_t st = cupsCreateDestJob(http, d, dinfo, &job_id, info.name.c_str(), 0, nullptr);
        attempt result = attempt::broken;
        std::string error;
        bool cancelled = false;
        if (st > IPP_STATUS_OK_CONFLICTING || job_id <= 0) {
            error = where() + ": Create-Job: " + cupsLastErrorString();
            if (st == IPP_STATUS_ERROR_NOT_FOUND) result = attempt::failed;
        } else if (cupsStartDestDocument(http, d, dinfo, job_id, info.name.c_str(), format.c_str(),
                                         0, nullptr, 1) != HTTP_STATUS_CONTINUE) {
            error = where() + ": Send-Document: " + cupsLastErrorString();
        } else {
            std::vector<char> buf(CHUNK);
            bool ok = true;
            for (;;) {
                std::size_t n = 0;
                {
                    std::unique_lock<std::mutex> l(s->m);
                    s->cv.wait(
                        l, [&] { return s->gen != gen || s->cancel || s->queued() > 0 || s->end; });
                    if (s->gen != gen || s->cancel) {
                        cancelled = true;
                        break;
                    }
                    n = std::min(s->queued(), CHUNK);
                    if (n == 0) break;  // the end, with everything written
                    std::memcpy(buf.data(), s->queue.data() + s->head, n);
                    s->head += n;
                    s->room();
                }
                if (cupsWriteRequestData(http, buf.data(), n) != HTTP_STATUS_CONTINUE) {
                    error = where() + ": " + cupsLastErrorString();
                    ok = false;
                    break;
                }
            }
            if (cancelled) {
                cancel_job(d, job_id);
            } else if (ok) {
                st = cupsFinishDestDocument(http, d, dinfo);
                if (st <= IPP_STATUS_OK_CONFLICTING) {
                    result =
                        is_cups ? attempt::done : outcome(gen, http, d, resource, job_id, error);
                } else {
                    error = where() + ": " + cupsLastErrorString();
                }
            }
        }
        httpClose(http);
        cupsFreeDestInfo(dinfo);
        cupsFreeDests(1, d);
        if (!cancelled)
            report(gen, result, error, result == attempt::done ? printer_io::ok : printer_io::off);
    }
};

void ipp_printer::run(std::shared_ptr<shared> s, std::string uri, std::string queue, bool is_cups,
                      std::string format) {
    conversation c{s, std::move(uri), std::move(queue), std::move(format), is_cups};
    auto next_probe = std::chrono::steady_clock::now();
    for (;;) {
        uint64_t gen;
        job_info info;
        {
            std::unique_lock<std::mutex> l(s->m);
            s->cv.wait_until(l, next_probe, [&] { return s->stop || s->pending; });
            if (s->stop) return;
            if (!s->pending) {
                l.unlock();
                printer_io dev = c.probe();
                std::lock_guard<std::mutex> g(s->m);
                s->dev = dev;
                next_probe = std::chrono::steady_clock::now() + PROBE_EVERY;
                continue;
            }
            s->pending = false;
            gen = s->gen;
            info = s->info;
        }
        c.attempt_job(gen, info);
        next_probe = std::chrono::steady_clock::now() + PROBE_EVERY;
    }
}

}  // namespace

std::unique_ptr<printer_backend> printer_open_ipp(const std::string& uri, const std::string& format,
                                                  std::string& err) {
    if (uri.compare(0, 5, "cups:") == 0) {
        std::string queue = uri.substr(5);
        // A queue name: printable, no blanks, "/" or "#" (what lpadmin accepts).
        for (char c : queue) {
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F || c == '/' || c == '#' ||
                c == '\\' || c == '\'' || c == '"') {
                err = "cups:" + queue + ": not a queue name";
                return nullptr;
            }
        }
        if (queue.size() > 127) {
            err = "cups:: the queue name is too long";
            return nullptr;
        }
        return std::make_unique<ipp_printer>(uri, queue, true, format);
    }
    char scheme[32], user[256], host[256], resource[1024];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                        host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK ||
        host[0] == '\0' || (std::strcmp(scheme, "ipp") != 0 && std::strcmp(scheme, "ipps") != 0)) {
        err = uri + ": expected ipp://HOST[:PORT]/PATH or ipps://HOST[:PORT]/PATH";
        return nullptr;
    }
    if (std::strlen(resource) < 2) {
        err = uri + ": the printer's path is missing (for example /ipp/print)";
        return nullptr;
    }
    return std::make_unique<ipp_printer>(uri, "", false, format);
}
