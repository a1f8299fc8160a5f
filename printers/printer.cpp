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
#include "printers/backends.h"

uint16_t bios_lpt_base[3];
printer_port printer_ports[3];
uint8_t printer_io_map[IO_SPACE];

namespace {

constexpr int64_t RETRY_MS = 100;       // ms between attempts on an off or failing device
constexpr int64_t CHECK_MS = 250;       // ms between looks at an idle device
constexpr int64_t SPIN_NS = 100000;     // ns a register printer is polled before we sleep
constexpr int SLEEP_MAX_MS = 10;        // ms, longest sleep between register polls
constexpr int FD_WAIT_MS = 100;         // ms, a wait on one device's descriptor
constexpr int SHARED_WAIT_MS = 5;       // ms, a wait while several devices would block
constexpr int IDLE_WAIT_MS = 20;        // ms, a wait with no descriptor to watch
constexpr uint8_t BIOS_NO_PORT = 0x09;  // BIOS status for no port: I/O error, time-out

struct port_state {
    std::unique_ptr<printer_backend> owner;
    printer_io dev = printer_io::off;
    uint32_t head = 0;          // block[head, fill) is still to be written
    int64_t next_try_ms = 0;    // off, paper out or error: no attempt before this
    int64_t next_check_ms = 0;  // on: next look at the idle device
    int err = 0;                // errno of the last failure
};

port_state states[3];
uint8_t blocks[3][PRINTER_BLOCK];

int64_t now_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t now_ms() {
    return now_ns(CLOCK_MONOTONIC_COARSE) / 1000000;
}

bool on(printer_io d) {
    return d == printer_io::ok || d == printer_io::would_block;
}

void set_room(int i) {
    printer_ports[i].limit = on(states[i].dev) ? PRINTER_BLOCK : 0;
}

void fail(int i, printer_io d) {
    if (d == printer_io::error) states[i].err = errno;
    states[i].dev = d;
    states[i].next_try_ms = now_ms() + RETRY_MS;
}

// Writes pending bytes until the device stops taking them.
void flush_port(int i) {
    port_state& s = states[i];
    printer_port& p = printer_ports[i];
    while (on(s.dev) && s.head < p.fill) {
        std::size_t taken = 0;
        printer_io r = s.owner->write(p.block + s.head, p.fill - s.head, taken);
        s.head += static_cast<uint32_t>(std::min<std::size_t>(taken, p.fill - s.head));
        if (r == printer_io::ok && taken == 0) r = printer_io::would_block;
        if (r == printer_io::ok || r == printer_io::would_block) {
            s.dev = r;
            if (r == printer_io::would_block) break;
        } else {
            fail(i, r);
        }
    }
    if (s.head == p.fill) {
        s.head = p.fill = 0;
    } else if (p.fill == PRINTER_BLOCK && s.head > 0) {
        // Only a full block is moved down: a partial write then costs no copy.
        std::memmove(p.block, p.block + s.head, p.fill - s.head);
        p.fill -= s.head;
        s.head = 0;
    }
    set_room(i);
}

// Tries an off or failing device again, at most every RETRY_MS unless `now`.
void retry(int i, bool now) {
    port_state& s = states[i];
    if (on(s.dev) || (!now && now_ms() < s.next_try_ms)) return;
    printer_io r = s.dev == printer_io::off ? s.owner->open() : s.owner->check();
    if (on(r)) {
        s.dev = printer_io::ok;
        s.next_check_ms = now_ms() + CHECK_MS;
    } else {
        fail(i, r);
    }
    set_room(i);
}

void look(int i) {
    port_state& s = states[i];
    int64_t t = now_ms();
    if (!on(s.dev) || t < s.next_check_ms) return;
    s.next_check_ms = t + CHECK_MS;
    printer_io r = s.owner->check();
    if (!on(r)) {
        fail(i, r);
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
    return port >= 0 && port < 3;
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
    if (states[i].dev == printer_io::would_block) look(i);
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
        b = printer_open(dev, err);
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
    for (int i = 0; i < 3; ++i) {
        if (!printer_ports[i].gathering) continue;
        if (states[i].head < printer_ports[i].fill) {
            retry(i, false);
            flush_port(i);
        }
        look(i);
    }
}

bool printer_pending() {
    for (int i = 0; i < 3; ++i) {
        if (printer_ports[i].gathering && states[i].dev == printer_io::would_block &&
            states[i].head < printer_ports[i].fill) {
            return true;
        }
    }
    return false;
}

printer_io printer_state(int port) {
    if (!valid(port) || !printer_ports[port].gathering) return printer_io::ok;
    return states[port].dev;
}

int printer_errno(int port) {
    return valid(port) ? states[port].err : 0;
}

void printer_close_all(int wait_ms) {
    int64_t deadline = now_ns(CLOCK_MONOTONIC) / 1000000 + wait_ms;
    for (int i = 0; i < 3; ++i) {
        printer_port& p = printer_ports[i];
        if (p.gathering) {
            for (;;) {
                flush_port(i);
                int64_t left = deadline - now_ns(CLOCK_MONOTONIC) / 1000000;
                if (states[i].head == p.fill || states[i].dev != printer_io::would_block ||
                    left <= 0) {
                    break;
                }
                pollfd f{states[i].owner->wait_fd(), POLLOUT, 0};
                if (f.fd < 0) break;
                poll(&f, 1, static_cast<int>(std::min<int64_t>(left, FD_WAIT_MS)));
            }
        }
        printer_install(i, nullptr);
    }
}

void printer_wait(unsigned ports, printer_wait_state& w) {
    bool registers = false;
    int fd = -1;
    int blocked = 0;
    for (int i = 0; i < 3; ++i) {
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
        int64_t t = now_ns(CLOCK_MONOTONIC);
        if (w.spin_start_ns == 0) w.spin_start_ns = t;
        if (t - w.spin_start_ns < SPIN_NS) return;
        w.sleep_ms = std::clamp(w.sleep_ms * 2, 1, SLEEP_MAX_MS);
        timeout = w.sleep_ms;
    } else if (blocked == 1) {
        timeout = FD_WAIT_MS;
    } else if (blocked > 1) {
        timeout = SHARED_WAIT_MS;
    }
    pc_wait(timeout, fd, POLLOUT);
}
