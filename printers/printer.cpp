// The printer ports behind the registers: gathering, device states, waits and set-up.
#include "printers/printer.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/attention.h"
#include "platform/clock_now.h"
#include "platform/sleep.h"
#include "printers/backends.h"
#include "printers/options.h"
#include "spool/spool.h"

uint16_t bios_lpt_base[PORT_COUNT];
printer_port printer_ports[PORT_COUNT];
uint8_t printer_io_map[IO_SPACE];

namespace {

constexpr int64_t RETRY_MS = 100;        // ms between attempts on an off or failing device
constexpr int64_t CHECK_MS = 250;        // ms between looks at an idle device
constexpr int64_t SPIN_NS = 100000;      // ns a register printer is polled before we sleep
constexpr int SLEEP_MAX_MS = 10;         // ms, longest sleep between register polls
constexpr int FD_WAIT_MS = 100;          // ms, a wait on one device's descriptor
constexpr int SHARED_WAIT_MS = 5;        // ms, a wait while several devices would block
constexpr int IDLE_WAIT_MS = 20;         // ms, a wait with no descriptor to watch
constexpr uint8_t BIOS_NO_PORT = 0x09;   // BIOS status for no port: I/O error, time-out
constexpr int64_t BACKOFF_MIN_MS = 500;  // first wait before a job printer is tried again
constexpr int64_t BACKOFF_MAX_MS = 10000;
// Bytes taken between two marks: with the block being written, at most a block's worth
// is printed again after a crash.
constexpr uint64_t MARK_EVERY = PRINTER_BLOCK / 2;

// The job a port is printing.
struct job_run {
    bool open = false;
    bool ended = false;     // the server has fed every byte
    bool end_sent = false;  // the backend was told
    printer_job job;
    uint64_t pos = 0;     // data offset of the next byte handed to the printer
    uint64_t marked = 0;  // the spool file's mark
    uint32_t retries = 0;
    spool_cursor cursor;
    uint32_t replay_head = 0, replay_fill = 0;  // replay[head, fill) read, not yet written
};

struct port_state {
    std::unique_ptr<printer_backend> owner;
    printer_io dev = printer_io::off;
    uint32_t head = 0;          // block[head, fill) is still to be written
    int64_t next_try_ms = 0;    // off, paper out or error: no attempt before this
    int64_t next_check_ms = 0;  // on: next look at the idle device
    int err = 0;                // errno of the last failure
    int64_t backoff_ms = 0;     // a job printer's current wait between attempts
    job_run run;
};

port_state states[PORT_COUNT];
uint8_t blocks[PORT_COUNT][PRINTER_BLOCK];
uint8_t replays[PORT_COUNT][PRINTER_BLOCK];
job_done_fn job_hook = nullptr;
printer_options port_options[PORT_COUNT];

// Looked at on every pass: the coarse clock is enough, and cheaper.
int64_t now_ms() {
    return clock_now_ms(CLOCK_MONOTONIC_COARSE);
}

bool device_on(printer_io d) {
    return d == printer_io::ok || d == printer_io::would_block;
}

void set_room(int i) {
    printer_ports[i].limit = device_on(states[i].dev) ? PRINTER_BLOCK : 0;
}

void device_down(int i, printer_io d) {
    port_state& s = states[i];
    if (d == printer_io::error) s.err = errno;
    s.dev = d;
    int64_t wait = RETRY_MS;
    if (s.owner->jobs()) {
        // A network printer that is away is tried again later and later, never in a spin.
        s.backoff_ms =
            s.backoff_ms == 0 ? BACKOFF_MIN_MS : std::min(2 * s.backoff_ms, BACKOFF_MAX_MS);
        wait = s.backoff_ms;
    }
    s.next_try_ms = now_ms() + wait;
}

void finish(int i, job_result result) {
    port_state& s = states[i];
    job_outcome o{result, s.run.retries, s.run.pos - s.run.job.from, s.owner->job_error()};
    s.run = job_run{};
    if (job_hook) job_hook(i, o);
}

// The printer broke the job off: everything from the job's start goes again (or from the
// first byte the spool still holds, when it gave back the rest), the bytes it had taken
// from the file first, then the rest of the block.
void restart_job(int i) {
    job_run& r = states[i].run;
    if (!r.job.spool) {
        finish(i, job_result::failed);
        return;
    }
    bool from_file = r.pos < r.job.replay_to;
    if (!from_file) r.job.replay_to = r.pos;
    r.pos = std::max(r.job.from, spool_first(*r.job.spool));
    r.cursor = spool_cursor{};
    r.replay_head = r.replay_fill = 0;
    r.end_sent = false;
    ++r.retries;
}

// `force`: at a job's end or the port's close; else only once MARK_EVERY bytes more were
// taken, so that a fast printer costs the spool one small write per half block.
void mark(int i, bool force = false) {
    port_state& s = states[i];
    job_run& r = s.run;
    if (!r.open || !r.job.spool || r.pos == r.marked) return;
    if (!force && r.pos - r.marked < MARK_EVERY) return;
    if (s.owner->jobs() && !s.owner->keeps_partial()) return;
    // A mark that cannot be written only means more is printed again after a restart.
    spool_mark(*r.job.spool, r.pos);
    r.marked = r.pos;
}

// The next run of bytes of the job that comes from its spool file; false when none.
bool replay_run(int i, const uint8_t*& src, std::size_t& n) {
    job_run& r = states[i].run;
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

void poll_job(int i) {
    port_state& s = states[i];
    switch (s.owner->job_poll()) {
        case job_state::running:
            break;
        case job_state::done:
            finish(i, job_result::printed);
            break;
        case job_state::broken:
            restart_job(i);
            device_down(i, printer_io::off);
            break;
        case job_state::failed:
            finish(i, job_result::failed);
            break;
    }
}

// A job whose every byte was fed and taken is told to the backend, and then watched.
void end_step(int i) {
    port_state& s = states[i];
    job_run& r = s.run;
    if (!r.open || !r.ended || r.pos < r.job.replay_to) return;
    if (s.head != printer_ports[i].fill) return;
    if (s.owner->jobs() && !device_on(s.dev)) return;
    if (!r.end_sent) {
        mark(i, true);
        r.end_sent = true;
        s.owner->job_end();
    }
    poll_job(i);
}

// Writes pending bytes until the device stops taking them.
void flush_port(int i) {
    port_state& s = states[i];
    printer_port& p = printer_ports[i];
    job_run& r = s.run;
    if (s.owner->jobs() && !r.open) {
        // Bytes outside a job (a cancel's form feed) have no job to go to.
        s.head = p.fill = 0;
    }
    while (device_on(s.dev)) {
        const uint8_t* src;
        std::size_t n;
        bool from_file = replay_run(i, src, n);
        if (!from_file) {
            if (s.head >= p.fill) break;
            src = p.block + s.head;
            n = p.fill - s.head;
        }
        std::size_t taken = 0;
        printer_io res = s.owner->write(src, n, taken);
        taken = std::min(taken, n);
        if (from_file) {
            r.replay_head += static_cast<uint32_t>(taken);
        } else {
            s.head += static_cast<uint32_t>(taken);
        }
        if (r.open) r.pos += taken;
        if (res == printer_io::ok && taken == 0) res = printer_io::would_block;
        if (res == printer_io::ok || res == printer_io::would_block) {
            s.dev = res;
            s.backoff_ms = 0;
            if (res == printer_io::would_block) break;
        } else {
            device_down(i, res);
            if (s.owner->jobs() && r.open) poll_job(i);
        }
    }
    mark(i);
    if (s.head == p.fill) {
        s.head = p.fill = 0;
    } else if (p.fill == PRINTER_BLOCK && s.head > 0) {
        // Only a full block is moved down: a partial write then costs no copy.
        std::memmove(p.block, p.block + s.head, p.fill - s.head);
        p.fill -= s.head;
        s.head = 0;
    }
    end_step(i);
    set_room(i);
}

// A register printer's job: bytes from the spool file go out through the registers as
// far as the printer is ready, then the job ends as soon as it is fed.
void register_step(int i) {
    port_state& s = states[i];
    job_run& r = s.run;
    if (!r.open) return;
    const uint8_t* src;
    std::size_t n;
    while (replay_run(i, src, n)) {
        std::size_t k = 0;
        while (k < n && (s.owner->read_status() & STATUS_NOT_BUSY)) {
            s.owner->write_data(src[k]);
            s.owner->write_control(0x0D);
            s.owner->write_control(0x0C);
            ++k;
        }
        r.replay_head += static_cast<uint32_t>(k);
        r.pos += k;
        if (k < n) break;
    }
    mark(i);
    if (r.ended && r.pos >= r.job.replay_to) finish(i, job_result::printed);
}

// Tries an off or failing device again, at most every RETRY_MS unless `now`.
void retry(int i, bool now) {
    port_state& s = states[i];
    if (device_on(s.dev) || (!now && now_ms() < s.next_try_ms)) return;
    printer_io r = s.dev == printer_io::off ? s.owner->open() : s.owner->check();
    if (device_on(r)) {
        s.dev = printer_io::ok;
        s.backoff_ms = 0;
        s.next_check_ms = now_ms() + CHECK_MS;
    } else {
        device_down(i, r);
    }
    set_room(i);
}

void check_idle(int i) {
    port_state& s = states[i];
    int64_t t = now_ms();
    if (!device_on(s.dev) || t < s.next_check_ms) return;
    s.next_check_ms = t + CHECK_MS;
    printer_io r = s.owner->check();
    if (!device_on(r)) {
        device_down(i, r);
        set_room(i);
    }
}

uint8_t gathered_status(int i) {
    switch (states[i].dev) {
        case printer_io::ok:
        case printer_io::would_block:
            return printer_ports[i].fill < PRINTER_BLOCK ? PRINTER_READY : PRINTER_BUSY;
        case printer_io::off:
            return PRINTER_OFF;
        case printer_io::paper_out:
            return PRINTER_PAPER_OUT;
        case printer_io::error:
            break;
    }
    return PRINTER_ERROR;
}

bool valid(int port) {
    return port >= 0 && port < PORT_COUNT;
}

uint8_t register_in(uint16_t addr) {
    unsigned m = printer_io_map[addr];
    int port = static_cast<int>((m - 1) >> 2);
    switch ((m - 1) & 3) {
        case 0:
            return printer_ports[port].data;
        case 1:
            return printer_status_in(port);
        default:
            return printer_ports[port].control;
    }
}

void register_out(uint16_t addr, uint8_t value) {
    unsigned m = printer_io_map[addr];
    int port = static_cast<int>((m - 1) >> 2);
    switch ((m - 1) & 3) {
        case 0:
            printer_data_out(port, value);
            break;
        case 2:
            printer_control_out(port, value);
            break;
    }
}

const io_device printer_registers{register_in, register_out};

}  // namespace

uint8_t printer_read_status(int i) {
    retry(i, false);
    if (states[i].dev == printer_io::would_block) check_idle(i);
    flush_port(i);
    return gathered_status(i);
}

void printer_strobe_full(int i) {
    printer_port& p = printer_ports[i];
    retry(i, false);
    flush_port(i);
    // A printer that is not ready ignores the strobe.
    if (p.fill < p.limit) p.block[p.fill++] = p.data;
}

uint8_t printer_access(int i, int reg, bool write, uint8_t value) {
    printer_port& p = printer_ports[i];
    if (!write) {
        if (reg == 1) return p.backend->read_status();
        return reg == 0 ? p.data : p.control;
    }
    if (reg == 0) {
        p.data = value;
        p.backend->write_data(value);
    } else if (reg == 2) {
        // A strobe hands the byte to the printer: that is what a register printer took.
        if ((value & ~p.control & CONTROL_STROBE) && states[i].run.open) ++states[i].run.pos;
        p.control = value;
        p.backend->write_control(value);
    }
    return 0;
}

uint8_t printer_bios_init(uint16_t port) {
    if (port > 2 || printer_ports[port].backend == nullptr) return BIOS_NO_PORT;
    printer_port& p = printer_ports[port];
    uint8_t status;
    if (!p.gathering) {
        p.backend->init_pulse();
        p.control = 0x0C;
        status = p.backend->read_status();
    } else {
        retry(port, true);
        flush_port(port);
        status = gathered_status(port);
    }
    // The BIOS reports acknowledge and error as set when active.
    return (status & 0xF8) ^ (STATUS_NOT_ACK | STATUS_NOT_ERROR);
}

void printer_install(int port, std::unique_ptr<printer_backend> backend) {
    if (!valid(port)) return;
    port_state& s = states[port];
    printer_port& p = printer_ports[port];
    if (bios_lpt_base[port] != 0) {
        for (int r = 0; r < 3; ++r) printer_io_map[bios_lpt_base[port] + r] = 0;
        io_release(bios_lpt_base[port], 3);
    }
    s = port_state{};
    p = printer_port{};
    bios_lpt_base[port] = 0;
    if (!backend) return;
    s.owner = std::move(backend);
    p.backend = s.owner.get();
    p.gathering = !p.backend->registers();
    p.block = blocks[port];
    p.control = 0x0C;
    bios_lpt_base[port] = LPT_BASES[port];
    for (int r = 0; r < 3; ++r) {
        printer_io_map[LPT_BASES[port] + r] = static_cast<uint8_t>(1 + 4 * port + r);
    }
    io_claim(LPT_BASES[port], 3, &printer_registers);
    if (p.gathering) {
        s.dev = p.backend->check();
        s.next_check_ms = now_ms() + CHECK_MS;
        set_room(port);
    }
}

bool printer_configure(int port, const std::string& dev, std::string& err) {
    if (!valid(port)) {
        err = "printer port " + std::to_string(port + 1) + ": no such port";
        return false;
    }
    if (dev == "none") {
        printer_install(port, nullptr);
        return true;
    }
    std::unique_ptr<printer_backend> b;
    if (dev.empty()) {
        err = "lpt" + std::to_string(port + 1) + ": no printer device given";
    } else {
        b = printer_open(dev, err, port_options[port]);
    }
    bool ok = b != nullptr;
    printer_install(port, std::move(b));
    return ok;
}

bool printer_configure_default(int port, std::string& err) {
    std::string dev = "/dev/parport" + std::to_string(port);
    if (access(dev.c_str(), F_OK) != 0) dev = "none";
    return printer_configure(port, dev, err);
}

void printer_flush() {
    for (int i = 0; i < PORT_COUNT; ++i) {
        if (printer_ports[i].backend == nullptr) continue;
        if (!printer_ports[i].gathering) {
            register_step(i);
            continue;
        }
        const job_run& r = states[i].run;
        if (states[i].head < printer_ports[i].fill ||
            (r.open && (r.ended || r.pos < r.job.replay_to))) {
            retry(i, false);
            flush_port(i);
        }
        check_idle(i);
    }
}

void printer_job_hook(job_done_fn fn) {
    job_hook = fn;
}

bool printer_job_begin(int i, const printer_job& job) {
    if (!valid(i) || printer_ports[i].backend == nullptr || states[i].run.open) return false;
    port_state& s = states[i];
    job_run& r = s.run;
    r = job_run{};
    r.open = true;
    r.job = job;
    if (r.job.replay_to < r.job.from) r.job.replay_to = r.job.from;
    r.pos = r.job.from;
    r.marked = job.spool ? job.spool->mark : 0;
    s.owner->job_begin(job_info{job.name, job.user});
    if (s.owner->jobs()) {
        // The job's own connection: tried at once, then with the back-off.
        s.dev = printer_io::off;
        s.backoff_ms = 0;
        retry(i, true);
    }
    if (printer_ports[i].gathering) set_room(i);
    return true;
}

void printer_job_end(int i) {
    if (!valid(i) || !states[i].run.open) return;
    states[i].run.ended = true;
    if (printer_ports[i].gathering) {
        retry(i, false);
        flush_port(i);
    } else {
        register_step(i);
    }
}

void printer_job_cancel(int i) {
    if (!valid(i) || !states[i].run.open) return;
    port_state& s = states[i];
    s.owner->job_cancel();
    if (s.owner->jobs()) {
        s.head = printer_ports[i].fill = 0;
        set_room(i);
    }
    finish(i, job_result::cancelled);
}

int printer_idle_s(int port) {
    return valid(port) ? port_options[port].idle_s : printer_options{}.idle_s;
}

bool printer_job_open(int i) {
    return valid(i) && states[i].run.open;
}

bool printer_keeps_partial(int i) {
    return valid(i) && states[i].owner &&
           (!states[i].owner->jobs() || states[i].owner->keeps_partial());
}

bool printer_pending() {
    for (int i = 0; i < PORT_COUNT; ++i) {
        if (printer_ports[i].gathering && states[i].dev == printer_io::would_block &&
            states[i].head < printer_ports[i].fill) {
            return true;
        }
        // A job being taken up from its file, or finishing on its printer.
        const job_run& r = states[i].run;
        if (r.open && device_on(states[i].dev) && (r.pos < r.job.replay_to || r.end_sent))
            return true;
    }
    return false;
}

printer_io printer_state(int port) {
    if (!valid(port) || !printer_ports[port].gathering) return printer_io::ok;
    return states[port].dev;
}

std::string printer_reason(int port) {
    if (port < 0 || port > 2 || !states[port].owner) return {};
    return states[port].owner->job_error();
}

int printer_errno(int port) {
    return valid(port) ? states[port].err : 0;
}

void printer_close_all(int wait_ms) {
    int64_t deadline = clock_now_ms() + wait_ms;
    for (int i = 0; i < PORT_COUNT; ++i) {
        printer_port& p = printer_ports[i];
        if (p.gathering) {
            for (;;) {
                flush_port(i);
                int64_t left = deadline - clock_now_ms();
                if (states[i].head == p.fill || states[i].dev != printer_io::would_block ||
                    left <= 0) {
                    break;
                }
                pollfd f{states[i].owner->wait_fd(), POLLOUT, 0};
                if (f.fd < 0) break;
                poll(&f, 1, static_cast<int>(std::min<int64_t>(left, FD_WAIT_MS)));
            }
        }
        mark(i, true);
        printer_install(i, nullptr);
    }
}

void printer_wait(unsigned ports, printer_wait_state& w) {
    bool registers = false;
    int fd = -1;
    int blocked = 0;
    for (int i = 0; i < PORT_COUNT; ++i) {
        const printer_port& p = printer_ports[i];
        if (!(ports & (1u << i)) || p.backend == nullptr) continue;
        if (!p.gathering) {
            registers = true;
        } else if (states[i].dev == printer_io::would_block) {
            int f = p.backend->wait_fd();
            if (f >= 0) {
                if (fd < 0) fd = f;
                ++blocked;
            }
        }
    }
    int timeout = IDLE_WAIT_MS;
    if (registers) {
        // A parallel printer is often busy for microseconds only.
        int64_t t = clock_now_ns();
        if (w.spin_start_ns == 0) w.spin_start_ns = t;
        if (t - w.spin_start_ns < SPIN_NS) return;
        w.sleep_ms = std::clamp(w.sleep_ms * 2, 1, SLEEP_MAX_MS);
        timeout = w.sleep_ms;
    } else if (blocked == 1) {
        timeout = FD_WAIT_MS;
    } else if (blocked > 1) {
        timeout = SHARED_WAIT_MS;
    }
    std::string err;
    if (fd >= 0) sleep_watch(fd, POLLOUT, nullptr, nullptr, err);
    sleep_wait(timeout);
    if (fd >= 0) sleep_unwatch(fd);
}
