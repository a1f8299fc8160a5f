// The PC side of the printer ports: the registers in the I/O space, gathering strobed
// bytes into the block, the BIOS initialise, and putting a backend behind a port.
#include <unistd.h>

#include "printers/backends.h"
#include "printers/printer_parts.h"

// Turns the PC's port accesses into calls on each port's backend. An access enters through
// register_in or register_out, which recover port and register from printer_io_map and use the
// header's inline paths; these return here when a register backend is behind the port, or when a
// gathering port has no room. printer_install sets the address map, registers and BIOS word
// together, and printer_configure reaches it for both a new device and a failed one.
printer printer_table[PORT_COUNT];
uint8_t printer_io_map[IO_SPACE];

namespace {

constexpr uint8_t BIOS_NO_PORT = 0x09;  // BIOS status for no port: I/O error, time-out

uint8_t blocks[PORT_COUNT][PRINTER_BLOCK];

// The map entry less one splits into port and register: 0x279 holds 6, so 5 >> 2 gives port 1 and
// 5 & 3 gives register 1, status. Data and control read back the last value written.
uint8_t register_in(uint16_t addr) {
    unsigned m = printer_io_map[addr];
    int port = static_cast<int>((m - 1) >> 2);
    switch ((m - 1) & 3) {
        case 0:
            return printer_table[port].regs.data;
        case 1:
            return printer_status_in(port);
        default:
            return printer_table[port].regs.control;
    }
}

// A write to the status register matches no case and is dropped.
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

const io_device printer_registers_device{register_in, register_out};

}  // namespace

bool printer_valid(int port) {
    return port >= 0 && port < PORT_COUNT;
}

// The status is computed last, so it already shows room that the retry or the flush made.
uint8_t printer_read_status(int i) {
    device_retry(i, false);
    if (printer_table[i].device.dev == printer_io::would_block)
        device_check_idle(i, printer_now_ms());
    device_flush(i);
    return device_status(i);
}

// Called with no room left; the retry and flush may make some, hence the second test.
void printer_strobe_full(int i) {
    printer_registers& p = printer_table[i].regs;
    device_retry(i, false);
    device_flush(i);
    // A printer that is not ready ignores the strobe.
    if (p.fill < p.limit) p.block[p.fill++] = p.data;
}

uint8_t printer_access(int i, int reg, bool write, uint8_t value) {
    printer_registers& p = printer_table[i].regs;
    if (!write) {
        if (reg == 1) return p.backend->read_status();
        return reg == 0 ? p.data : p.control;
    }
    if (reg == 0) {
        p.data = value;
        p.backend->write_data(value);
    } else if (reg == 2) {
        // A strobe hands the byte to the printer: that is what a register printer took.
        printer_run& r = printer_table[i].run;
        // Counts only the strobe's rising edge, so it must run before control is updated: 0x0C
        // then 0x0D counts one byte, a repeated 0x0D none.
        if ((value & ~p.control & CONTROL_STROBE) && r.open) ++r.pos;
        p.control = value;
        p.backend->write_control(value);
    }
    return 0;
}

uint8_t printer_bios_init(uint16_t port) {
    if (port >= PORT_COUNT || printer_table[port].regs.backend == nullptr) return BIOS_NO_PORT;
    printer_registers& p = printer_table[port].regs;
    uint8_t status;
    if (!p.gathering) {
        p.backend->init_pulse();
        p.control = 0x0C;
        status = p.backend->read_status();
    } else {
        // Passing true skips the pause between attempts.
        device_retry(port, true);
        device_flush(port);
        status = device_status(port);
    }
    // The BIOS reports acknowledge and error as set when active.
    return (status & 0xF8) ^ (STATUS_NOT_ACK | STATUS_NOT_ERROR);
}

void printer_install(int port, std::unique_ptr<printer_backend> backend) {
    if (!printer_valid(port)) return;
    printer& t = printer_table[port];
    // The old addresses are released while the base word still names them.
    if (t.bios_lpt_base != 0) {
        for (int r = 0; r < 3; ++r) printer_io_map[t.bios_lpt_base + r] = 0;
        io_release(t.bios_lpt_base, 3);
    }
    // Destroys the previous backend; the options and the feed stay.
    t.device = printer_device{};
    t.run = printer_run{};
    t.regs = printer_registers{};
    t.bios_lpt_base = 0;
    if (!backend) return;
    t.device.owner = std::move(backend);
    printer_registers& p = t.regs;
    p.backend = t.device.owner.get();
    p.gathering = !p.backend->registers();
    p.block = blocks[port];
    p.control = 0x0C;
    t.bios_lpt_base = LPT_BASES[port];
    for (int r = 0; r < 3; ++r) {
        printer_io_map[LPT_BASES[port] + r] = static_cast<uint8_t>(1 + 4 * port + r);
    }
    io_claim(LPT_BASES[port], 3, &printer_registers_device);
    // The limit is still 0 here, so the port has no room until the device side grants it.
    if (p.gathering) device_start(port);
}

bool printer_configure(int port, const std::string& dev, std::string& err) {
    if (!printer_valid(port)) {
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
        b = printer_open(dev, err, printer_table[port].options);
    }
    bool ok = b != nullptr;
    // On failure this installs nullptr, which also removes the printer the port had before.
    printer_install(port, std::move(b));
    return ok;
}

bool printer_configure_default(int port, std::string& err) {
    std::string dev = "/dev/parport" + std::to_string(port);
    // Tests existence only: a device that exists but cannot be opened is reported as an error, not
    // taken as absent.
    if (access(dev.c_str(), F_OK) != 0) dev = "none";
    return printer_configure(port, dev, err);
}
