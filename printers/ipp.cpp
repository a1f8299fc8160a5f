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
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/helper_thread.h"
#include "printers/backends.h"
#include "printers/byte_queue.h"
#include "printers/wait_signal.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t QUEUE_BYTES = 262144;  // bytes between the main thread and the worker
constexpr std::size_t CHUNK = 65536;         // bytes handed to libcups at a time
constexpr int CONNECT_MS = 5000;
constexpr auto PROBE_EVERY = 5s;  // between looks at an idle printer's state
constexpr auto JOB_POLL = 1s;     // between looks at a job the printer is printing
constexpr const char* TRUST_DIR = "certs";  // beside client.dat, in the working directory

enum class attempt { running, done, broken, failed, away };

// What the main thread and the worker share, kept alive by both.
struct shared {
    std::mutex m;
    std::condition_variable cv;
    wait_signal signal;
    bool stop = false;
    // The current attempt at the current job; a new generation drops the old one.
    uint64_t gen = 0;
    bool pending = false;  // a new attempt for the worker to start
    bool end = false;
    bool cancel = false;
    job_info info;
    std::string doc_format;  // the job's, where it has one of its own
    byte_queue queue;
    attempt state = attempt::done;
    std::string error;
    printer_io dev = printer_io::ok;  // the printer as last seen
    int job_id = 0;

    std::size_t queued() const { return queue.queued(); }

    // Under m: the queue has room again; the eventfd turns writable.
    void room() { signal.lower(); }
};

class ipp_printer final : public byte_printer {
  public:
    ipp_printer(std::string uri, std::string queue, bool is_cups, std::string format)
        : s_(std::make_shared<shared>()) {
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
    int wait_fd() const override { return s_->signal.fd; }

    void job_begin(const job_info& j) override {
        std::lock_guard<std::mutex> l(s_->m);
        s_->info = j;
        s_->doc_format.clear();
        in_job_ = true;
        started_ = false;
    }

    void job_format(const std::string& f) override {
        std::lock_guard<std::mutex> l(s_->m);
        s_->doc_format = f;
    }

    // A fresh attempt at the job: whatever an earlier one queued is dropped.
    printer_io open() override {
        std::lock_guard<std::mutex> l(s_->m);
        if (!in_job_) return s_->dev;
        ++s_->gen;
        s_->pending = true;
        s_->end = s_->cancel = false;
        s_->queue.clear();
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
            case attempt::away:
                started_ = false;
                return job_state::away;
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

// Where the worker sends its requests: an ipp:// or ipps:// printer at its URI's host and
// port, always; a scheduler's queue at the scheduler (CUPS_SERVER, or the local one).
struct target {
    std::string host;
    int port = 0;
    http_encryption_t encryption = HTTP_ENCRYPTION_IF_REQUESTED;
    std::string resource;     // the HTTP path the requests go to
    std::string printer_uri;  // the printer-uri operation attribute
};

// The worker's side: one printer, one connection per attempt.
struct conversation {
    std::shared_ptr<shared> s;
    std::string uri, queue, format;
    bool is_cups;
    target printer;  // an ipp:// printer's, fixed from its URI

    std::string where() const { return is_cups ? "cups:" + queue : uri; }

    // The target of this attempt: false with `error` set when there is none (a
    // scheduler without that queue), `missing` when the scheduler said so.
    bool find(target& t, std::string& error, bool& missing) {
        missing = false;
        if (!is_cups) {
            t = printer;
            return true;
        }
        cups_dest_t* d =
            cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.empty() ? nullptr : queue.c_str(), nullptr);
        if (!d) {
            missing = cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND;
            error = where() + ": " + cupsLastErrorString();
            return false;
        }
        t.host = cupsServer();
        t.port = ippPort();
        t.encryption = cupsEncryption();
        t.resource = std::string("/printers/") + d->name;
        const char* u = cupsGetOption("printer-uri-supported", d->num_options, d->options);
        t.printer_uri = u ? u : "ipp://localhost" + t.resource;
        cupsFreeDests(1, d);
        return true;
    }

    http_t* connect(const target& t, std::string& error) {
        http_t* http = httpConnect2(t.host.c_str(), t.port, nullptr, AF_UNSPEC, t.encryption, 1,
                                    CONNECT_MS, nullptr);
        if (!http) {
            error = where() + ": connect " + t.host + ":" + std::to_string(t.port) + ": " +
                    cupsLastErrorString();
        } else if (t.encryption == HTTP_ENCRYPTION_ALWAYS && !trusted(http, t.host, error)) {
            httpClose(http);
            return nullptr;
        }
        return http;
    }

    // A printer's certificate is its own, self-signed as a rule, so no authority can vouch
    // for it: the site trusts it by putting a copy in TRUST_DIR/HOST.crt (PEM), and only
    // that certificate is accepted for HOST.
    bool trusted(http_t* http, const std::string& host, std::string& error) {
        cups_array_t* got = nullptr;
        cups_array_t* want = nullptr;
        bool same = false;
        if (httpCopyCredentials(http, &got) == 0 &&
            httpLoadCredentials(TRUST_DIR, &want, host.c_str()) == 0) {
            auto* a = static_cast<http_credential_t*>(cupsArrayFirst(got));
            auto* b = static_cast<http_credential_t*>(cupsArrayFirst(want));
            same = a && b && a->datalen == b->datalen &&
                   std::memcmp(a->data, b->data, a->datalen) == 0;
        }
        httpFreeCredentials(got);
        httpFreeCredentials(want);
        if (!same) {
            error = where() + ": the certificate of " + host + " is not trusted (expected in " +
                    TRUST_DIR + "/" + host + ".crt)";
        }
        return same;
    }

    ipp_t* request(ipp_op_t op, const target& t, int job_id = 0) {
        ipp_t* req = ippNewRequest(op);
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     t.printer_uri.c_str());
        if (job_id > 0) ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
        return req;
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
    printer_io probe(std::string& error) {
        target t;
        bool missing;
        if (!find(t, error, missing)) return printer_io::off;
        http_t* http = connect(t, error);
        if (!http) return printer_io::off;
        printer_io dev = printer_io::off;
        ipp_t* req = request(IPP_OP_GET_PRINTER_ATTRIBUTES, t);
        static const char* const want[] = {"printer-state", "printer-state-reasons",
                                           "printer-is-accepting-jobs"};
        ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                      want);
        ipp_t* resp = cupsDoRequest(http, req, t.resource.c_str());
        if (!resp || ippGetStatusCode(resp) > IPP_STATUS_OK_CONFLICTING) {
            error = where() + ": Get-Printer-Attributes: " + cupsLastErrorString();
        } else {
            dev = printer_io::ok;
            ipp_attribute_t* a = ippFindAttribute(resp, "printer-state", IPP_TAG_ENUM);
            if (a && ippGetInteger(a, 0) == IPP_PSTATE_STOPPED) {
                dev = printer_io::off;
                error = where() + ": the printer is stopped";
            }
            a = ippFindAttribute(resp, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
            if (a && !ippGetBoolean(a, 0)) {
                dev = printer_io::off;
                error = where() + ": the printer is not accepting jobs";
            }
            a = ippFindAttribute(resp, "printer-state-reasons", IPP_TAG_KEYWORD);
            for (int i = 0; a && i < ippGetCount(a); ++i) {
                const char* r = ippGetString(a, i, nullptr);
                if (r && std::strncmp(r, "media-empty", 11) == 0) dev = printer_io::paper_out;
            }
        }
        ippDelete(resp);
        httpClose(http);
        return dev;
    }

    // An IPP printer has the job once it says so: completed, or aborted (then it goes
    // again whole). A scheduler's queue has it as soon as the document is in.
    attempt outcome(uint64_t gen, http_t* http, const target& t, int job_id, std::string& error) {
        for (;;) {
            ipp_t* req = request(IPP_OP_GET_JOB_ATTRIBUTES, t, job_id);
            ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                         "job-state");
            int state = 0;
            if (ipp_t* resp = cupsDoRequest(http, req, t.resource.c_str())) {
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

    void cancel_job(const target& t, int job_id) {
        if (job_id <= 0) return;
        std::string error;
        http_t* http = connect(t, error);
        if (!http) return;
        ippDelete(cupsDoRequest(http, request(IPP_OP_CANCEL_JOB, t, job_id), t.resource.c_str()));
        httpClose(http);
    }

    static bool refused_for_good(ipp_status_t st) {
        return st == IPP_STATUS_ERROR_BAD_REQUEST ||
               st == IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED ||
               st == IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES ||
               st == IPP_STATUS_ERROR_REQUEST_ENTITY || st == IPP_STATUS_ERROR_REQUEST_VALUE;
    }

    // The job's operation attributes: who and what.
    void describe(ipp_t* req, const job_info& info) {
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     info.user.c_str());
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, info.name.c_str());
    }

    // The document's body: what the main thread queues, until the job's end. False when
    // the attempt was cancelled or the printer stopped taking it (`error` then says why).
    bool send_body(uint64_t gen, http_t* http, bool& cancelled, std::string& error) {
        std::vector<char> buf(CHUNK);
        for (;;) {
            std::size_t n = 0;
            {
                std::unique_lock<std::mutex> l(s->m);
                s->cv.wait(l,
                           [&] { return s->gen != gen || s->cancel || s->queued() > 0 || s->end; });
                if (s->gen != gen || s->cancel) {
                    cancelled = true;
                    return false;
                }
                n = std::min(s->queued(), CHUNK);
                if (n == 0) return true;  // the end, with everything written
                std::memcpy(buf.data(), s->queue.bytes.data() + s->queue.head, n);
                s->queue.head += n;
                s->room();
            }
            if (cupsWriteRequestData(http, buf.data(), n) != HTTP_STATUS_CONTINUE) {
                error = where() + ": " + cupsLastErrorString();
                return false;
            }
        }
    }

    // One attempt: Create-Job and Send-Document, or Print-Job where the printer does not
    // know Create-Job; the document streams as the bytes come.
    void attempt_job(uint64_t gen, const job_info& info, const std::string& format) {
        target t;
        std::string error;
        bool missing;
        // Not there, not reachable: off, and the job waits for it.
        if (!find(t, error, missing)) {
            report(gen, attempt::away, error, printer_io::off);
            return;
        }
        http_t* http = connect(t, error);
        if (!http) {
            report(gen, attempt::away, error, printer_io::off);
            return;
        }
        const char* resource = t.resource.c_str();
        attempt result = attempt::broken;
        bool cancelled = false;
        int job_id = 0;
        ipp_t* create = request(IPP_OP_CREATE_JOB, t);
        describe(create, info);
        ipp_t* resp = cupsDoRequest(http, create, resource);
        ipp_status_t st = resp ? ippGetStatusCode(resp) : cupsLastError();
        if (ipp_attribute_t* a = ippFindAttribute(resp, "job-id", IPP_TAG_INTEGER))
            job_id = ippGetInteger(a, 0);
        ippDelete(resp);
        bool print_job = st == IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED;
        ipp_t* doc = nullptr;
        if (print_job) {
            doc = request(IPP_OP_PRINT_JOB, t);
            describe(doc, info);
        } else if (st > IPP_STATUS_OK_CONFLICTING || job_id <= 0) {
            error = where() + ": Create-Job: " + cupsLastErrorString();
            // A job refused as it is fails for good; a printer that takes none now is off.
            result = refused_for_good(st) ? attempt::failed : attempt::away;
        } else {
            doc = request(IPP_OP_SEND_DOCUMENT, t, job_id);
            ippAddString(doc, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                         info.user.c_str());
            ippAddBoolean(doc, IPP_TAG_OPERATION, "last-document", 1);
        }
        if (doc) {
            ippAddString(doc, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                         format.c_str());
            const char* op = print_job ? "Print-Job" : "Send-Document";
            if (cupsSendRequest(http, doc, resource, CUPS_LENGTH_VARIABLE) !=
                HTTP_STATUS_CONTINUE) {
                error = where() + ": " + op + ": " + cupsLastErrorString();
            } else if (send_body(gen, http, cancelled, error)) {
                resp = cupsGetResponse(http, resource);
                st = resp ? ippGetStatusCode(resp) : cupsLastError();
                if (ipp_attribute_t* a = ippFindAttribute(resp, "job-id", IPP_TAG_INTEGER))
                    job_id = ippGetInteger(a, 0);
                ippDelete(resp);
                if (st > IPP_STATUS_OK_CONFLICTING)
                    error = where() + ": " + op + ": " + cupsLastErrorString();
                else
                    result = is_cups ? attempt::done : outcome(gen, http, t, job_id, error);
            }
            ippDelete(doc);
        }
        httpClose(http);
        if (cancelled) {
            cancel_job(t, job_id);
            return;
        }
        report(gen, result, error, result == attempt::done ? printer_io::ok : printer_io::off);
    }
};

void ipp_printer::run(std::shared_ptr<shared> s, std::string uri, std::string queue, bool is_cups,
                      std::string format) {
    std::string ignored;  // refused: the conversation merely competes as an equal
    helper_thread_start(0, ignored);
    conversation c{s, std::move(uri), std::move(queue), std::move(format), is_cups, {}};
    if (!is_cups) {
        char scheme[32], user[256], host[256], resource[1024];
        int port = 0;
        httpSeparateURI(HTTP_URI_CODING_ALL, c.uri.c_str(), scheme, sizeof scheme, user,
                        sizeof user, host, sizeof host, &port, resource, sizeof resource);
        c.printer = {host, port,
                     std::strcmp(scheme, "ipps") == 0 ? HTTP_ENCRYPTION_ALWAYS
                                                      : HTTP_ENCRYPTION_IF_REQUESTED,
                     resource, c.uri};
    }
    auto next_probe = std::chrono::steady_clock::now();
    for (;;) {
        uint64_t gen;
        job_info info;
        std::string format;
        {
            std::unique_lock<std::mutex> l(s->m);
            s->cv.wait_until(l, next_probe, [&] { return s->stop || s->pending; });
            if (s->stop) return;
            if (!s->pending) {
                l.unlock();
                std::string why;
                printer_io dev = c.probe(why);
                std::lock_guard<std::mutex> g(s->m);
                s->dev = dev;
                if (s->state != attempt::running) s->error = why;
                next_probe = std::chrono::steady_clock::now() + PROBE_EVERY;
                continue;
            }
            s->pending = false;
            gen = s->gen;
            info = s->info;
            format = s->doc_format.empty() ? c.format : s->doc_format;
        }
        c.attempt_job(gen, info, format);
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
