// Print jobs between the port table and the printer ports: boundaries, the spool, the
// log.
#include "server/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>

#include "console/ticks.h"
#include "console/conio.h"
#include "lpt/lpt.h"
#include "platform/clock_now.h"
#include "platform/safe_open.h"
#include "platform/service_log.h"
#include "platform/terminal.h"
#include "printers/printer.h"
#include "proto/ports.h"
#include "proto/station_address.h"
#include "server/job_history.h"
#include "server/job.h"
#include "server/names.h"
#include "server/ports.h"
#include "server/stations.h"
#include "server/status_screen.h"
#include "server/tally.h"
#include "spool/spool.h"
#include "spool/spool_lock.h"

namespace {

// A line on standard error, where a headless or service server's log goes; not where a
// full-screen server draws, which the line would break up.
void job_note(log_priority p, const char* format, ...) __attribute__((format(printf, 2, 3)));
void job_note(log_priority p, const char* format, ...) {
    if (terminal_on_stderr()) return;
    va_list ap;
    va_start(ap, format);
    log_vprintf(p, format, ap);
    va_end(ap);
}

constexpr uint32_t NO_JOB = 0;
constexpr int JOB_LOOK_MS = 100;  // ms between looks at a job that waits for its end

bool active = false;
std::string spool_dir;
int spool_lock_fd = -1;  // held while the server runs
std::FILE* job_log = nullptr;

// The station's name from client.dat, empty when it has none.
std::string station_name(const uint8_t* a) {
    const node_entry* e = names_find(a);
    return e ? e->name : std::string();
}

void name_job(job& j, int port, const std::string& user) {
    std::string addr = station_text(station_addr_at(j.owner));
    j.user = user.empty() ? addr : user;
    j.name = "lpt" + std::to_string(port + 1) + " from " +
             (user.empty() ? addr : user + " (" + addr + ")");
}

// ISO 8601 with the zone, for the CSV: "2026-12-25T18:40:01+01:00".
std::string iso_text(time_t t) {
    char b[40];
    tm lt;
    localtime_r(&t, &lt);
    std::size_t n = std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S%z", &lt);
    std::string s(b, n);
    if (s.size() >= 5) s.insert(s.size() - 2, ":");
    return s;
}

// The job log's columns: the first nine as they have always been, then the reason, the
// job's number and the pages a rendering printer counted (empty where none did).
constexpr const char* JOB_LOG_HEADER =
    "port,station,address,name,bytes,start,end,result,retries,reason,id,pages";

std::string clock_text(time_t t) {
    char b[32];
    tm lt;
    localtime_r(&t, &lt);
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &lt);
    return b;
}

// A CSV field: quoted when it holds a comma, a quote or a control byte.
std::string csv(const std::string& s) {
    bool plain = s.find_first_of(",\"\r\n") == std::string::npos;
    if (plain) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// The counters, the station's account and the history of the web interface.
void account_job(int port, const job& j, const char* result, uint32_t retries,
                 const std::string& error, time_t end, std::optional<uint64_t> pages) {
    job_record r;
    r.id = j.number;
    r.port = port;
    std::memcpy(r.address, j.owner, 6);
    r.station = station_name(j.owner);
    r.bytes = j.bytes;
    r.start = j.start;
    r.end = end;
    r.outcome = result;
    r.reason = error;
    r.retries = retries;
    r.pages = pages;
    r.spool = j.kept;
    history_add(r);
    for (int e = 0; e < JOB_ENDS; ++e) {
        if (r.outcome == job_end_name(static_cast<job_end>(e))) ++tally.jobs[port][e];
    }
    if (r.outcome == "printed") {
        tally.bytes_printed[port] += j.bytes;
        stations_printed(j.owner, j.bytes);
    }
}

void log_job(int port, const job& j, const char* result, uint32_t retries,
             const std::string& error, std::optional<uint64_t> pages = std::nullopt) {
    time_t end = time(nullptr);
    account_job(port, j, result, retries, error, end, pages);
    std::string res = result;
    if (retries > 0 && res == "printed") res += ", retried " + std::to_string(retries) + " times";
    job_note(error.empty() || res == "cancelled" ? LOG_PRIORITY_EVENT : LOG_PRIORITY_WARNING,
             "server: lpt%d job \"%s\" station %s: %llu bytes, %s to %s, %s%s%s", port + 1,
             j.name.c_str(), j.user.c_str(), static_cast<unsigned long long>(j.bytes),
             clock_text(j.start).c_str(), clock_text(end).c_str(), res.c_str(),
             error.empty() ? "" : ": ", error.c_str());
    if (job_log) {
        std::fprintf(job_log, "lpt%d,%s,%s,%s,%llu,%s,%s,%s,%u,%s,%llu,%s\n", port + 1,
                     csv(j.user).c_str(), station_text(station_addr_at(j.owner)).c_str(),
                     csv(j.name).c_str(), static_cast<unsigned long long>(j.bytes),
                     iso_text(j.start).c_str(), iso_text(end).c_str(), result, retries,
                     csv(error).c_str(), static_cast<unsigned long long>(j.number),
                     pages ? std::to_string(*pages).c_str() : "");
        std::fflush(job_log);
    }
}

job* find(int port, uint32_t id) {
    for (auto& j : port_table[port].jobs.line) {
        if (j->id == id) return j.get();
    }
    return nullptr;
}

// Jobs at the front that are over: cancelled ones whose frames have all gone by.
void settle(int port) {
    auto& line = port_table[port].jobs.line;
    while (!line.empty() && line.front()->cancelled && !line.front()->begun &&
           line.front()->frames_left == 0) {
        line.pop_front();
    }
}

void on_done(int port, const job_outcome& o) {
    auto& line = port_table[port].jobs.line;
    if (line.empty() || !line.front()->begun) return;
    job& j = *line.front();
    const char* result = o.result == job_result::printed     ? "printed"
                         : o.result == job_result::cancelled ? "cancelled"
                                                             : "failed";
    std::string why = o.result == job_result::printed     ? std::string()
                      : o.result == job_result::cancelled ? j.cancel_reason
                                                          : o.error;
    if (o.result == job_result::failed && j.spool.fd >= 0) {
        // Nothing of it is thrown away: it can be printed again from there.
        std::string e = spool_keep(j.spool, j.kept);
        why += e.empty() ? "; kept as " + j.kept : "; " + e;
    }
    log_job(port, j, result, o.retries, why, o.pages);
    spool_remove(j.spool);
    if (j.frames_left == 0) {
        line.pop_front();
    } else {
        // Its remaining frames (a cancel made them empty) still pass the printer.
        j.cancelled = true;
        j.begun = false;
    }
    settle(port);
}

bool begin(int port, job& j) {
    printer_job pj;
    pj.spool = &j.spool;
    pj.name = j.name;
    pj.user = j.user;
    if (j.restored) {
        pj.from = j.reprint ? spool_first(j.spool)
                            : std::max(printer_keeps_partial(port) ? j.spool.mark : 0,
                                       spool_first(j.spool));
        pj.replay_to = j.spool.data;
    }
    if (!printer_job_begin(port, pj)) return false;
    j.begun = true;
    return true;
}

// A spool that cannot take a frame first gets back what the printers have taken of
// their jobs, so that a job larger than the spool streams through it.
uint64_t give_back() {
    uint64_t given = 0;
    for (port& e : port_table) {
        for (auto& j : e.jobs.line) given += spool_give_back(j->spool);
    }
    return given;
}

void close_open_jobs(int port) {
    for (auto& j : port_table[port].jobs.line) j->closed = true;
}

}  // namespace

bool jobs_open(const std::string& dir, const std::string& log, std::string& err) {
    spool_dir = dir.empty() ? spool_default_dir() : dir;
    while (spool_dir.size() > 1 && spool_dir.back() == '/') spool_dir.pop_back();
    if (std::string e = spool_prepare(spool_dir); !e.empty()) {
        err = "spool: " + e;
        return false;
    }
    if (std::string e = spool_lock(spool_dir, spool_lock_fd); !e.empty()) {
        err = e;
        return false;
    }
    if (!log.empty()) {
        // The jobs before this run, for the web's list; a log that cannot be read back
        // still takes the new lines.
        std::string columns;
        if (std::string e = history_load(log, &columns); !e.empty())
            job_note(LOG_PRIORITY_WARNING, "server: job log not read back: %s", e.c_str());
        std::string why;
        int fd = safe_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600, why);
        if (fd < 0) {
            err = "open " + log + ": " + why;
            return false;
        }
        job_log = fdopen(fd, "a");
        // A new log starts with its column names; a log that an older server wrote gets
        // them before the first new line, as the reader takes a header line for the lines
        // after it.
        struct stat st;
        if (job_log && fstat(fd, &st) == 0 && (st.st_size == 0 || columns != JOB_LOG_HEADER)) {
            std::fprintf(job_log, "%s\n", JOB_LOG_HEADER);
            std::fflush(job_log);
        }
    }
    printer_job_hook(on_done);
    active = true;
    return true;
}

void jobs_stop() {
    if (!active) return;
    for (int p = 0; p < PORT_COUNT; ++p) {
        for (auto& j : port_table[p].jobs.line) {
            if (!j->cancelled)
                log_job(p, *j, "interrupted", 0, "the server stopped; the next run prints the rest");
            // Its zeroes grown ahead go now, not at the next run's load.
            spool_close(j->spool);
        }
    }
}

void jobs_close() {
    if (job_log) std::fclose(job_log);
    job_log = nullptr;
    if (spool_lock_fd >= 0) close(spool_lock_fd);
    spool_lock_fd = -1;
    for (port& e : port_table) {
        for (auto& j : e.jobs.line) spool_close(j->spool);
        e.jobs = port_jobs{};
    }
    printer_job_hook(nullptr);
    active = false;
}

bool jobs_accept(int port, const uint8_t* src, uint32_t seq, const uint8_t* data, uint16_t len) {
    if (!active) return true;
    port_jobs& pj = port_table[port].jobs;
    job* j = pj.line.empty() ? nullptr : pj.line.back().get();
    bool same = j && !j->closed && !j->cancelled && std::memcmp(j->owner, src, 6) == 0;
    if (!same) {
        if (len == 0) {
            pj.frames.push_back(NO_JOB);
            return true;
        }
        auto fresh = std::make_unique<job>();
        std::memcpy(fresh->owner, src, 6);
        name_job(*fresh, port, station_name(src));
        if (std::string e =
                spool_create(spool_dir, port, pj.next_number, src, fresh->user, fresh->spool);
            !e.empty()) {
            if (!pj.spool_full)
                job_note(LOG_PRIORITY_ERROR, "server: lpt%d waits: the spool cannot take a job: %s",
                         port + 1, e.c_str());
            pj.spool_full = true;
            return false;
        }
        ++pj.next_number;
        fresh->id = pj.next_id++;
        fresh->number = history_take_id();
        if (pj.next_id == NO_JOB) pj.next_id = 1;
        fresh->start = time(nullptr);
        close_open_jobs(port);
        pj.line.push_back(std::move(fresh));
        j = pj.line.back().get();
    }
    if (len > 0) {
        std::string e = spool_append(j->spool, seq, data, len);
        if (!e.empty() && give_back() > 0) e = spool_append(j->spool, seq, data, len);
        if (!e.empty()) {
            if (!pj.spool_full)
                job_note(LOG_PRIORITY_ERROR, "server: lpt%d waits: the spool is full: %s", port + 1,
                         e.c_str());
            pj.spool_full = true;
            return false;
        }
        if (pj.spool_full)
            job_note(LOG_PRIORITY_EVENT, "server: lpt%d: the spool takes data again", port + 1);
        pj.spool_full = false;
    } else {
        // The station is done: after a restart its port is not held for it. Only a hint,
        // so a full disk does not hold the frame back.
        spool_append(j->spool, seq, nullptr, 0);
    }
    j->bytes += len;
    j->last_data_ms = clock_now_ms();
    ++j->frames_left;
    pj.frames.push_back(j->id);
    return true;
}

bool jobs_feed(int port) {
    if (!active) return true;
    port_jobs& pj = port_table[port].jobs;
    if (pj.frames.empty()) return true;  // a frame queued before the spool was there
    settle(port);
    uint32_t id = pj.frames.front();
    job* j = id == NO_JOB ? nullptr : find(port, id);
    if (j && !j->cancelled) {
        if (pj.line.front().get() != j) return false;  // an earlier job still prints
        if (!j->begun && !begin(port, *j)) return false;
    }
    pj.frames.pop_front();
    if (j) --j->frames_left;
    settle(port);
    return true;
}

const char* cancel_origin_text(cancel_origin o) {
    switch (o) {
        case cancel_origin::operator_key:
            return "by the operator";
        case cancel_origin::station:
            return "by the station";
        case cancel_origin::web:
            return "from the web";
    }
    return "";
}

bool jobs_cancel(int port, const uint8_t* src, cancel_origin origin) {
    if (!active) return false;
    bool any = false;
    auto& line = port_table[port].jobs.line;
    for (std::size_t i = 0; i < line.size(); ++i) {
        job& j = *line[i];
        if (j.cancelled || std::memcmp(j.owner, src, 6) != 0) continue;
        any = true;
        j.cancel_reason = cancel_origin_text(origin);
        if (j.begun && printer_job_open(port)) {
            printer_job_cancel(port);          // on_done logs it and removes its file
            i = static_cast<std::size_t>(-1);  // the line may have changed: look again
            continue;
        }
        j.cancelled = true;
        j.closed = true;
        log_job(port, j, "cancelled", 0, j.cancel_reason);
        spool_remove(j.spool);
    }
    settle(port);
    return any;
}

void jobs_heard(int port, const uint8_t* src) {
    if (!active) return;
    auto& line = port_table[port].jobs.line;
    if (line.empty()) return;
    job& last = *line.back();
    if (!last.closed && !last.cancelled && std::memcmp(last.owner, src, 6) == 0)
        last.last_data_ms = clock_now_ms();
}

void jobs_pass() {
    if (!active) return;
    // The clock only where a job may have gone idle, not on every pass of a stream.
    int64_t t = -1;
    for (int p = 0; p < PORT_COUNT; ++p) {
        settle(p);
        auto& line = port_table[p].jobs.line;
        if (line.empty()) continue;
        const port_entry& e = port_table[p];
        // The job that takes data: its reservation gone, or its port idle.
        job& last = *line.back();
        bool fed = last.frames_left == 0 && print_left[p] <= 0;
        if (!last.closed && (e.active == 0 || std::memcmp(e.owner, last.owner, 6) != 0))
            last.closed = true;
        if (!last.closed && fed && t < 0) t = clock_now_ms();
        if (!last.closed && fed && t - last.last_data_ms >= int64_t{printer_idle_s(p)} * 1000) {
            last.closed = true;
        }
        job& front = *line.front();
        if (front.cancelled) continue;
        if (front.restored && !front.begun) begin(p, front);
        if (front.begun && front.closed && !front.end_told && front.frames_left == 0 &&
            (print_left[p] <= 0 || front.restored)) {
            front.end_told = true;
            printer_job_end(p);
        }
    }
}

int jobs_wait_ms() {
    if (!active) return -1;
    for (const port& e : port_table) {
        if (!e.jobs.line.empty()) return JOB_LOOK_MS;
    }
    return -1;
}

void jobs_restore() {
    if (!active) return;
    for (int p = 0; p < PORT_COUNT; ++p) {
        port_jobs& pj = port_table[p].jobs;
        bool newest_owner = false;  // the newest job's station may be resending
        bool any = false;
        uint64_t newest_number = 0;
        uint8_t owner[6];
        uint32_t last_seq = 0;
        for (const std::string& path : spool_list(spool_dir, p)) {
            auto j = std::make_unique<job>();
            if (std::string e = spool_load(path, j->spool); !e.empty()) {
                job_note(LOG_PRIORITY_WARNING, "server: spool: %s (left as it is)", e.c_str());
                continue;
            }
            if (std::size_t n = j->spool.gaps.size(); n > 0) {
                job_note(LOG_PRIORITY_WARNING,
                         "server: spool: %s: %zu damaged record%s skipped, %llu bytes of the job "
                         "lost",
                         path.c_str(), n, n == 1 ? "" : "s",
                         static_cast<unsigned long long>(j->spool.lost));
            }
            pj.next_number = std::max(pj.next_number, j->spool.number + 1);
            std::memcpy(j->owner, j->spool.owner, 6);
            name_job(*j, p, station_name(j->owner));
            j->restored = j->closed = true;
            j->id = pj.next_id++;
            j->number = history_take_id();
            j->start = time(nullptr);
            uint64_t from =
                std::max(printer_keeps_partial(p) ? j->spool.mark : 0, spool_first(j->spool));
            j->bytes = j->spool.data - from;
            if (j->spool.records > 0 && (!any || j->spool.number > newest_number)) {
                any = true;
                newest_owner = !j->spool.ended;
                newest_number = j->spool.number;
                std::memcpy(owner, j->owner, 6);
                last_seq = j->spool.last_seq;
            }
            if (j->spool.data <= from) {
                spool_remove(j->spool);
                continue;
            }
            if (printer_table[p].regs.backend == nullptr) {
                job_note(LOG_PRIORITY_WARNING,
                         "server: spool: %s: lpt%d has no printer now; kept for a later run",
                         path.c_str(), p + 1);
                spool_close(j->spool);
                continue;
            }
            job_note(LOG_PRIORITY_EVENT,
                     "server: lpt%d: job \"%s\" of a previous run taken up, %llu bytes left", p + 1,
                     j->name.c_str(), static_cast<unsigned long long>(j->bytes));
            pj.line.push_back(std::move(j));
        }
        if (!newest_owner) continue;
        // The station may still be resending the frame whose ACK the old run never sent:
        // its reservation goes on, so that frame counts as a repeat, not as new data. Not
        // once it has ended the job: it may begin the next with any number.
        port_entry& e = port_table[p];
        std::memcpy(e.owner, owner, 6);
        e.last_seq = static_cast<int32_t>(last_seq);
        e.last_time = static_cast<int32_t>(clock_ticks());
        e.active = 1;
        show_owner(p, e.owner);
    }
}

bool jobs_printing(int port, job_view& v) {
    if (!active) return false;
    for (const auto& j : port_table[port].jobs.line) {
        if (j->cancelled) continue;
        v.id = j->number;
        std::memcpy(v.owner, j->owner, 6);
        v.bytes = j->bytes;
        v.printed = std::min(j->spool.mark, j->bytes);
        v.start = j->start;
        return true;
    }
    return false;
}

bool jobs_reprint(int port, const std::string& path, uint64_t& id, std::string& err) {
    if (!active) {
        err = "the server keeps no spool";
        return false;
    }
    port_jobs& pj = port_table[port].jobs;
    // Behind a job that still takes data the reprint would end it early: it waits.
    if (!pj.line.empty()) {
        err = "lpt" + std::to_string(port + 1) + " has a job; try again once it is done";
        return false;
    }
    auto j = std::make_unique<job>();
    if (std::string e = spool_load(path, j->spool); !e.empty()) {
        err = e;
        return false;
    }
    std::memcpy(j->owner, j->spool.owner, 6);
    name_job(*j, port, station_name(j->owner));
    j->restored = j->closed = j->reprint = true;
    j->id = pj.next_id++;
    j->number = history_take_id();
    j->start = time(nullptr);
    j->bytes = j->spool.data - spool_first(j->spool);
    id = j->number;
    job_note(LOG_PRIORITY_EVENT, "server: lpt%d: job \"%s\" printed again as job %llu, %llu bytes",
             port + 1, j->name.c_str(), static_cast<unsigned long long>(id),
             static_cast<unsigned long long>(j->bytes));
    pj.line.push_back(std::move(j));
    return true;
}
