// The device behind a gathering printer port: its state, writing the gathered block to
// it, trying it again when it is off or failing, and waiting for it.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/attention.h"
#include "platform/clock_now.h"
#include "platform/sleep.h"
#include "printers/printer_parts.h"

namespace {

constexpr int64_t RETRY_MS = 100;        // ms between attempts on an off or failing device
constexpr int64_t CHECK_MS = 250;        // ms between looks at an idle device
constexpr int64_t SPIN_NS = 100000;      // ns a register printer is polled before we sleep
constexpr int SLEEP_MAX_MS = 10;         // ms, longest sleep between register polls
constexpr int FD_WAIT_MS = 100;          // ms, a wait on one device's descriptor
constexpr int SHARED_WAIT_MS = 5;        // ms, a wait while several devices would block
constexpr int IDLE_WAIT_MS = 20;         // ms, a wait with no descriptor to watch
constexpr int64_t BACKOFF_MIN_MS = 500;  // first wait before a job printer is tried again
constexpr int64_t BACKOFF_MAX_MS = 10000;

uint32_t gather_bytes = 0;  // printer_gather's: 0 writes at every pump's return
int gather_ms = 0;

// Whether the bytes waiting in a port's block wait on purpose: a device that took all
// it was given, less than a fuller write's worth, not yet for long, and no job end or
// replay that wants them out.
bool held_to_gather(int i, int64_t now) {
    printer& t = printer_table[i];
    const printer_run& r = t.run;
    if (gather_bytes == 0 || t.device.dev != printer_io::ok) return false;
    if (r.open && (r.ended || r.pos < r.job.replay_to)) return false;
    if (t.regs.fill - t.device.head >= gather_bytes) return false;
    if (t.device.gathered_at_ms == 0) t.device.gathered_at_ms = now;
    return now - t.device.gathered_at_ms < gather_ms;
}

}  // namespace

int64_t printer_now_ms() {
    return clock_now_ms(CLOCK_MONOTONIC_COARSE);
}

bool device_on(printer_io d) {
    return d == printer_io::ok || d == printer_io::would_block;
}

void device_set_room(int i) {
    printer& t = printer_table[i];
    t.regs.limit = device_on(t.device.dev) ? PRINTER_BLOCK : 0;
}

void device_down(int i, printer_io d) {
    printer_device& s = printer_table[i].device;
    if (d == printer_io::error) s.err = errno;
    s.dev = d;
    int64_t wait = RETRY_MS;
    if (s.owner->jobs()) {
        // A network printer that is away is tried again later and later, never in a spin.
        s.backoff_ms =
            s.backoff_ms == 0 ? BACKOFF_MIN_MS : std::min(2 * s.backoff_ms, BACKOFF_MAX_MS);
        wait = s.backoff_ms;
    }
    s.next_try_ms = printer_now_ms() + wait;
}

void device_flush(int i) {
    printer& t = printer_table[i];
    printer_device& s = t.device;
    printer_registers& p = t.regs;
    printer_run& r = t.run;
    s.gathered_at_ms = 0;  // what is left now waits for the device, not to gather more
    if (s.owner->jobs() && !r.open) {
        // Bytes outside a job (a cancel's form feed) have no job to go to.
        s.head = p.fill = 0;
    }
    while (device_on(s.dev)) {
        const uint8_t* src;
        std::size_t n;
        bool from_file = run_replay(i, src, n);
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
            if (s.owner->jobs() && r.open) run_poll(i);
        }
    }
    run_mark(i);
    if (s.head == p.fill) {
        s.head = p.fill = 0;
    } else if (p.fill == PRINTER_BLOCK && s.head > 0) {
        // Only a full block is moved down: a partial write then costs no copy.
        std::memmove(p.block, p.block + s.head, p.fill - s.head);
        p.fill -= s.head;
        s.head = 0;
    }
    run_end_step(i);
    device_set_room(i);
}

void device_retry(int i, bool now) {
    printer_device& s = printer_table[i].device;
    if (device_on(s.dev) || (!now && printer_now_ms() < s.next_try_ms)) return;
    printer_io r = s.dev == printer_io::off ? s.owner->open() : s.owner->check();
    if (device_on(r)) {
        s.dev = printer_io::ok;
        s.backoff_ms = 0;
        s.next_check_ms = printer_now_ms() + CHECK_MS;
    } else {
        device_down(i, r);
    }
    device_set_room(i);
}

void device_check_idle(int i, int64_t now_ms) {
    printer_device& s = printer_table[i].device;
    if (!device_on(s.dev) || now_ms < s.next_check_ms) return;
    s.next_check_ms = now_ms + CHECK_MS;
    printer_io r = s.owner->check();
    if (!device_on(r)) {
        device_down(i, r);
        device_set_room(i);
    }
}

uint8_t device_status(int i) {
    switch (printer_table[i].device.dev) {
        case printer_io::ok:
        case printer_io::would_block:
            return printer_table[i].regs.fill < PRINTER_BLOCK ? PRINTER_READY : PRINTER_BUSY;
        case printer_io::off:
            return PRINTER_OFF;
        case printer_io::paper_out:
            return PRINTER_PAPER_OUT;
        case printer_io::error:
            break;
    }
    return PRINTER_ERROR;
}

void device_start(int i) {
    printer& t = printer_table[i];
    t.device.dev = t.regs.backend->check();
    t.device.next_check_ms = printer_now_ms() + CHECK_MS;
    device_set_room(i);
}

void printer_gather(uint32_t bytes, int ms) {
    gather_bytes = ms > 0 ? bytes : 0;
    gather_ms = ms;
}

void printer_flush() {
    // Read once, when a gathering port first needs it, for its wait and the idle looks
    // alike: a pump's return comes once or twice per frame.
    int64_t now = 0;
    for (int i = 0; i < PORT_COUNT; ++i) {
        printer& t = printer_table[i];
        if (t.regs.backend == nullptr) continue;
        if (!t.regs.gathering) {
            run_register_step(i);
            continue;
        }
        if (now == 0) now = clock_now_ms();
        const printer_run& r = t.run;
        if (t.device.head < t.regs.fill || (r.open && (r.ended || r.pos < r.job.replay_to))) {
            if (!(t.device.head < t.regs.fill && held_to_gather(i, now))) {
                device_retry(i, false);
                device_flush(i);
            }
        }
        device_check_idle(i, now);
    }
}

int printer_gather_wait_ms() {
    int wait = -1;
    if (gather_bytes == 0) return wait;
    // The exact clock: a coarse one would move the deadline asked of sleep_wait by its
    // steps, and each move costs setting the sleep's timer again.
    int64_t now = clock_now_ms();
    for (int i = 0; i < PORT_COUNT; ++i) {
        const printer& t = printer_table[i];
        if (!t.regs.gathering || t.device.gathered_at_ms == 0 || t.device.dev != printer_io::ok)
            continue;
        int64_t left = std::max<int64_t>(0, t.device.gathered_at_ms + gather_ms - now);
        if (wait < 0 || left < wait) wait = static_cast<int>(left);
    }
    return wait;
}

bool printer_pending() {
    for (const printer& t : printer_table) {
        if (t.regs.gathering && t.device.dev == printer_io::would_block &&
            t.device.head < t.regs.fill) {
            return true;
        }
        // A job being taken up from its file, or finishing on its printer.
        const printer_run& r = t.run;
        if (r.open && device_on(t.device.dev) && (r.pos < r.job.replay_to || r.end_sent))
            return true;
    }
    return false;
}

printer_io printer_state(int port) {
    if (!printer_valid(port) || !printer_table[port].regs.gathering) return printer_io::ok;
    return printer_table[port].device.dev;
}

std::string printer_reason(int port) {
    if (!printer_valid(port) || !printer_table[port].device.owner) return {};
    return printer_table[port].device.owner->job_error();
}

int printer_errno(int port) {
    return printer_valid(port) ? printer_table[port].device.err : 0;
}

void printer_close_all(int wait_ms) {
    int64_t deadline = clock_now_ms() + wait_ms;
    for (int i = 0; i < PORT_COUNT; ++i) {
        printer& t = printer_table[i];
        if (t.regs.gathering) {
            for (;;) {
                device_flush(i);
                int64_t left = deadline - clock_now_ms();
                if (t.device.head == t.regs.fill || t.device.dev != printer_io::would_block ||
                    left <= 0) {
                    break;
                }
                pollfd f{t.device.owner->wait_fd(), POLLOUT, 0};
                if (f.fd < 0) break;
                poll(&f, 1, static_cast<int>(std::min<int64_t>(left, FD_WAIT_MS)));
            }
        }
        run_mark(i, true);
        printer_install(i, nullptr);
    }
}

void printer_wait(unsigned ports, printer_wait_state& w) {
    bool registers = false;
    int fd = -1;
    int blocked = 0;
    for (int i = 0; i < PORT_COUNT; ++i) {
        const printer_registers& p = printer_table[i].regs;
        if (!(ports & (1u << i)) || p.backend == nullptr) continue;
        if (!p.gathering) {
            registers = true;
        } else if (printer_table[i].device.dev == printer_io::would_block) {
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
