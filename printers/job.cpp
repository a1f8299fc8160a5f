// The job a printer port prints: its begin, end and cancel, the spool file's mark of
// what the printer took, sending it again whole when the printer broke it off, and the
// replay of a job taken up after a restart from its spool file.
#include <algorithm>

#include "printers/printer_parts.h"

namespace {

// Bytes taken between two marks: with the block being written, at most a block's worth
// is printed again after a crash.
constexpr uint64_t MARK_EVERY = PRINTER_BLOCK / 2;
// A job the printer breaks off is sent at most this often, each time after a longer wait.
constexpr uint32_t MAX_ATTEMPTS = 5;
constexpr int64_t RETRY_FIRST_MS = 500;
constexpr int64_t RETRY_LAST_MS = 10000;

uint8_t replays[PORT_COUNT][PRINTER_BLOCK];
job_done_fn job_hook = nullptr;

}  // namespace

void run_finish(int i, job_result result) {
    printer& t = printer_table[i];
    printer_run& r = t.run;
    job_outcome o{result, r.retries, r.pos - r.job.from, t.device.owner->job_error(),
                  result == job_result::printed ? t.device.owner->job_pages() : std::nullopt};
    r = printer_run{};
    if (job_hook) job_hook(i, o);
}

// The printer broke the job off: everything from the job's start goes again (or from the
// first byte the spool still holds, when it gave back the rest), the bytes it had taken
// from the file first, then the rest of the block.
void run_restart(int i, bool counted) {
    printer_run& r = printer_table[i].run;
    if (!r.job.spool) {
        run_finish(i, job_result::failed);
        return;
    }
    bool from_file = r.pos < r.job.replay_to;
    if (!from_file) r.job.replay_to = r.pos;
    r.pos = std::max(r.job.from, spool_first(*r.job.spool));
    r.cursor = spool_cursor{};
    r.replay_head = r.replay_fill = 0;
    r.end_sent = false;
    if (counted) ++r.retries;
}

// A fast printer costs the spool one small write per half block.
void run_mark(int i, bool force) {
    printer& t = printer_table[i];
    printer_run& r = t.run;
    if (!r.open || !r.job.spool || r.pos == r.marked) return;
    if (!force && r.pos - r.marked < MARK_EVERY) return;
    if (t.device.owner->jobs() && !t.device.owner->keeps_partial()) return;
    // A mark that cannot be written only means more is printed again after a restart.
    spool_mark(*r.job.spool, r.pos);
    r.marked = r.pos;
}

bool run_replay(int i, const uint8_t*& src, std::size_t& n) {
    printer_run& r = printer_table[i].run;
    if (!r.open || r.pos >= r.job.replay_to || !r.job.spool) return false;
    uint8_t* buf = replays[i];
    if (r.replay_head == r.replay_fill) {
        std::string err;
        std::size_t want = std::min<uint64_t>(PRINTER_BLOCK, r.job.replay_to - r.pos);
        long k = spool_read(*r.job.spool, r.cursor, r.pos, buf, want, err);
        if (k <= 0) {
            // The file holds less than it should: print on with what the pumps give.
            r.job.replay_to = r.pos;
            return false;
        }
        r.replay_head = 0;
        r.replay_fill = static_cast<uint32_t>(k);
    }
    src = buf + r.replay_head;
    n = r.replay_fill - r.replay_head;
    return true;
}

void run_poll(int i) {
    switch (printer_table[i].device.owner->job_poll()) {
        case job_state::running:
            break;
        case job_state::done:
            run_finish(i, job_result::printed);
            break;
        case job_state::broken: {
            printer_run& r = printer_table[i].run;
            if (r.retries + 1 >= MAX_ATTEMPTS) {
                // Given up: failed with the printer's last error, its spool file kept.
                run_finish(i, job_result::failed);
                printer_table[i].device.owner->job_cancel();  // no more attempts of it
                device_down(i, printer_io::off);
                break;
            }
            run_restart(i);
            device_down(i, printer_io::off);
            // Longer after each break, whatever the printer took in between.
            printer_device& d = printer_table[i].device;
            d.backoff_ms = std::min(RETRY_FIRST_MS << (r.retries - 1), RETRY_LAST_MS);
            d.next_try_ms = printer_now_ms() + d.backoff_ms;
            break;
        }
        case job_state::failed:
            run_finish(i, job_result::failed);
            break;
        case job_state::away:
            // As for a printer switched off: the job waits, the stations are held back.
            run_restart(i, false);
            device_down(i, printer_io::off);
            break;
    }
}

// A job whose every byte was fed and taken is told to the backend, and then watched.
void run_end_step(int i) {
    printer& t = printer_table[i];
    printer_run& r = t.run;
    if (!r.open || !r.ended || r.pos < r.job.replay_to) return;
    if (t.device.head != t.regs.fill) return;
    if (t.device.owner->jobs() && !device_on(t.device.dev)) return;
    if (!r.end_sent) {
        run_mark(i, true);
        r.end_sent = true;
        t.device.owner->job_end();
    }
    run_poll(i);
}

// A register printer's job: bytes from the spool file go out through the registers as
// far as the printer is ready, then the job ends as soon as it is fed.
void run_register_step(int i) {
    printer& t = printer_table[i];
    printer_backend& b = *t.device.owner;
    printer_run& r = t.run;
    if (!r.open) return;
    const uint8_t* src;
    std::size_t n;
    while (run_replay(i, src, n)) {
        std::size_t k = 0;
        while (k < n && (b.read_status() & STATUS_NOT_BUSY)) {
            b.write_data(src[k]);
            b.write_control(0x0D);
            b.write_control(0x0C);
            ++k;
        }
        r.replay_head += static_cast<uint32_t>(k);
        r.pos += k;
        if (k < n) break;
    }
    run_mark(i);
    if (r.ended && r.pos >= r.job.replay_to) run_finish(i, job_result::printed);
}

void printer_job_hook(job_done_fn fn) {
    job_hook = fn;
}

bool printer_job_begin(int i, const printer_job& job) {
    if (!printer_valid(i) || printer_table[i].regs.backend == nullptr || printer_table[i].run.open)
        return false;
    printer& t = printer_table[i];
    printer_run& r = t.run;
    r = printer_run{};
    r.open = true;
    r.job = job;
    if (r.job.replay_to < r.job.from) r.job.replay_to = r.job.from;
    r.pos = r.job.from;
    r.marked = job.spool ? job.spool->mark : 0;
    t.device.owner->job_begin(job_info{job.name, job.user});
    if (t.device.owner->jobs()) {
        // The job's own connection: tried at once, then with the back-off.
        t.device.dev = printer_io::off;
        t.device.backoff_ms = 0;
        device_retry(i, true);
    }
    if (t.regs.gathering) device_set_room(i);
    return true;
}

void printer_job_end(int i) {
    if (!printer_valid(i) || !printer_table[i].run.open) return;
    printer_table[i].run.ended = true;
    if (printer_table[i].regs.gathering) {
        device_retry(i, false);
        device_flush(i);
    } else {
        run_register_step(i);
    }
}

void printer_job_cancel(int i) {
    if (!printer_valid(i) || !printer_table[i].run.open) return;
    printer& t = printer_table[i];
    t.device.owner->job_cancel();
    if (t.device.owner->jobs()) {
        t.device.head = t.regs.fill = 0;
        device_set_room(i);
    }
    run_finish(i, job_result::cancelled);
}

int printer_idle_s(int port) {
    return printer_valid(port) ? printer_table[port].options.idle_s : printer_options{}.idle_s;
}

bool printer_job_open(int i) {
    return printer_valid(i) && printer_table[i].run.open;
}

bool printer_keeps_partial(int i) {
    if (!printer_valid(i) || !printer_table[i].device.owner) return false;
    const printer_backend& b = *printer_table[i].device.owner;
    return !b.jobs() || b.keeps_partial();
}
