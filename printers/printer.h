// The PC's printer hardware: parallel-port registers, the BIOS printer words and the
// BIOS printer initialise, with a backend behind each of lpt1, lpt2, lpt3.
//
// Each port is one record, `printer_table[p]` (struct printer below): its BIOS word, the
// bytes it is fed, its registers, the device behind them and the job it prints. Three
// files keep it: registers.cpp the PC side (registers, gathering, set-up), device.cpp
// the device (its state, retries, waits) and job.cpp the job (its life and the replay
// of its spool file).
//
// Start-up configures each port from the command line (printer_configure) or by the
// default rule (printer_configure_default); a configured port gets a BIOS base word
// (0x378, 0x278, 0x3BC for lpt1, lpt2, lpt3) in `bios_lpt_base`, an absent one 0. The
// printer engine then reads and writes the port's registers with pc_inb and pc_outb (the
// port claims them in the I/O space, pc/io_space.h) at
// base (data), base + 1 (status) and base + 2 (control), exactly as on the PC; a loop
// that uses one port's registers for every byte finds the port once from its status
// address (printer_at) and then uses printer_data_out, printer_status_in and
// printer_control_out.
//
// Behind the registers a port either passes every access to its backend (ppdev, the
// tests' fake) or gathers: a strobe (control bit 0 turning on) puts the byte on the data
// register into the port's block buffer, and the status shows busy only when that
// block is full and the device takes no more. The gathering path is inline and costs a
// few instructions per register access, and printer_take moves a run of bytes into the
// block at once where the registers would have done the same byte by byte.
// printer_flush pushes gathered bytes out (or, with printer_gather, holds a few frames'
// worth back for one write); the pumps call it whenever they return, and printer_pending
// tells the main loop to come back soon while a device holds bytes up.
//
// printer_wait is how a pump waits for a printer that is not ready: it polls briefly
// for a register backend, then sleeps in sleep_wait (on the device's fd when it has one),
// so it returns at once when `attention` is raised and never keeps a core busy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "pc/io_space.h"
#include "printers/backend.h"
#include "printers/options.h"
#include "proto/ports.h"
#include "spool/spool.h"

// The status register's bits.
inline constexpr uint8_t STATUS_NOT_BUSY = 0x80;
inline constexpr uint8_t STATUS_NOT_ACK = 0x40;
inline constexpr uint8_t STATUS_PAPER_OUT = 0x20;
inline constexpr uint8_t STATUS_SELECTED = 0x10;
inline constexpr uint8_t STATUS_NOT_ERROR = 0x08;
// What a gathering port shows in each state of its device.
inline constexpr uint8_t PRINTER_READY = 0xD8;
inline constexpr uint8_t PRINTER_BUSY = 0x58;
inline constexpr uint8_t PRINTER_OFF = 0x40;  // not selected: no device or no reader
inline constexpr uint8_t PRINTER_PAPER_OUT = 0x78;
inline constexpr uint8_t PRINTER_ERROR = 0x50;

inline constexpr uint8_t CONTROL_STROBE = 0x01;

inline constexpr uint32_t PRINTER_BLOCK = 65536;  // bytes gathered per port before a write
inline constexpr uint16_t LPT_BASES[PORT_COUNT] = {0x378, 0x278, 0x3BC};

// Print jobs on a port. The server begins a job before it feeds the job's first byte
// and ends it once every byte is fed; the port then finishes the job on its backend
// (for the byte streams: once the device took the bytes) and reports through the hook.
// A job's bytes are in its spool file from `from` on; the port keeps the file's mark of
// what the printer took, and sends bytes [from, replay_to) from the file itself before
// anything the pumps give (a job taken up after a restart). A job that the printer
// breaks off is sent again from `from`, whole, once the printer is back.
struct printer_job {
    spool_job* spool = nullptr;  // nullptr: the bytes are kept nowhere (no resend)
    uint64_t from = 0;
    uint64_t replay_to = 0;
    std::string name, user;
};

enum class job_result : uint8_t { printed, cancelled, failed };
struct job_outcome {
    job_result result;
    uint32_t retries;   // times the job was sent again whole
    uint64_t bytes;     // data bytes the printer took in the last attempt
    std::string error;  // what failed, for the log
    std::optional<uint64_t> pages;  // where the printer counted them
};
// The job a port is printing.
struct printer_run {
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

// A port's registers as the inline paths below read and write them.
struct printer_registers {
    printer_backend* backend = nullptr;  // nullptr: no port
    bool gathering = false;
    uint8_t data = 0;
    uint8_t control = 0;
    uint32_t fill = 0;   // bytes in block
    uint32_t limit = 0;  // fill < limit: room in the block and the device on
    uint8_t* block = nullptr;
};

// The device behind a port.
struct printer_device {
    std::unique_ptr<printer_backend> owner;
    printer_io dev = printer_io::off;
    uint32_t head = 0;           // block[head, fill) is still to be written
    int64_t next_try_ms = 0;     // off, paper out or error: no attempt before this
    int64_t next_check_ms = 0;   // on: next look at the idle device
    int err = 0;                 // errno of the last failure
    int64_t backoff_ms = 0;      // a job printer's current wait between attempts
    int64_t gathered_at_ms = 0;  // since when the bytes held for a fuller write wait; 0 none
};

// One printer port. printer_install starts `regs`, `device` and `run` afresh; the BIOS
// word is set with them, the options by printer_configure, the feed by the main loop.
struct printer {
    // The BIOS data area's printer base word (0040:0008 + 2 × port); 0 for no port.
    uint16_t bios_lpt_base = 0;
    // The printer engine's copy of the status register address (lpt_load_ports), 0 absent.
    uint16_t lpt_status_port = 0;
    // The feed, the next bytes for the port: the buffer the main loop hands it, which the
    // pumps advance (-1 idle, 0 done, > 0 bytes still to send). Before them a job taken
    // up after a restart sends bytes from its spool file (`run`).
    uint8_t* print_ptr = nullptr;
    int16_t print_left = 0;
    printer_options options;  // after "?" in the device text
    printer_registers regs;
    printer_device device;
    printer_run run;
};

extern printer printer_table[PORT_COUNT];

// The specified names of the per-port variables, kept in the record.
inline constexpr per_port<printer_table, &printer::bios_lpt_base> bios_lpt_base{};
inline constexpr per_port<printer_table, &printer::lpt_status_port> lpt_status_port{};
inline constexpr per_port<printer_table, &printer::print_ptr> print_ptr{};
inline constexpr per_port<printer_table, &printer::print_left> print_left{};

// Per I/O address: 0 nothing there, else 1 + 4 × port + register (0 data, 1 status, 2 control).
extern uint8_t printer_io_map[IO_SPACE];

// Slow paths of the registers.
uint8_t printer_read_status(int port);
void printer_strobe_full(int port);
uint8_t printer_access(int port, int reg, bool write, uint8_t value);

// The port whose register `reg` (0 data, 1 status, 2 control) is at `addr`; -1 none.
inline int printer_at(uint16_t addr, int reg) {
    unsigned m = addr < IO_SPACE ? printer_io_map[addr] : 0;
    if (m == 0 || static_cast<int>((m - 1) & 3) != reg) return -1;
    return static_cast<int>((m - 1) >> 2);
}

// The three registers of a port found with printer_at (port >= 0).
inline void printer_data_out(int port, uint8_t value) {
    printer_registers& p = printer_table[port].regs;
    p.data = value;
    if (!p.gathering) printer_access(port, 0, true, value);
}

inline uint8_t printer_status_in(int port) {
    printer_registers& p = printer_table[port].regs;
    if (!p.gathering) return printer_access(port, 1, false, 0);
    return p.fill < p.limit ? PRINTER_READY : printer_read_status(port);
}

inline void printer_control_out(int port, uint8_t value) {
    printer_registers& p = printer_table[port].regs;
    if (!p.gathering) {
        printer_access(port, 2, true, value);
        return;
    }
    if (value & ~p.control & CONTROL_STROBE) {
        if (p.fill < p.limit) {
            p.block[p.fill++] = p.data;
        } else {
            printer_strobe_full(port);
        }
    }
    p.control = value;
}

// A gathering port with room in its block takes bytes as the rounds of data write, ready
// status and strobe pulse would, without going through the registers one by one; the
// data register is left holding the last byte. They take nothing (0, false) where the
// registers must be used: a register backend, a full block, a device that is not on.
inline std::size_t printer_room(int port) {
    const printer_registers& p = printer_table[port].regs;
    if (!p.gathering || p.fill >= p.limit || (p.control & CONTROL_STROBE)) return 0;
    return p.limit - p.fill;
}

// Whether a gathering port's block is full, or its device off: it takes no byte before
// a status read has written the block out (or found the device back).
inline bool printer_full(int port) {
    const printer_registers& p = printer_table[port].regs;
    return p.gathering && p.fill >= p.limit;
}

inline std::size_t printer_take(int port, const uint8_t* src, std::size_t n) {
    printer_registers& p = printer_table[port].regs;
    if (!p.gathering || p.fill >= p.limit || n == 0 || (p.control & CONTROL_STROBE)) return 0;
    std::size_t k = std::min<std::size_t>(n, p.limit - p.fill);
    std::memcpy(p.block + p.fill, src, k);
    p.fill += static_cast<uint32_t>(k);
    p.data = src[k - 1];
    return k;
}

inline bool printer_take_one(int port, uint8_t byte) {
    printer_registers& p = printer_table[port].regs;
    if (!p.gathering || p.fill >= p.limit || (p.control & CONTROL_STROBE)) return false;
    p.block[p.fill++] = byte;
    p.data = byte;
    return true;
}

// BIOS interrupt 0x17 function 1 for port 0-2: initialises the printer (reopens a
// device that went away) and returns the BIOS status byte (AH): bit 7 not busy, 6
// acknowledge, 5 out of paper, 4 selected, 3 I/O error, 0 time-out.
uint8_t printer_bios_init(uint16_t port);

// Sets up port 0-2 from DEV: "/dev/parportN" (ppdev), "/dev/usb/lpN", "none", or any
// other path (character device, FIFO, or a file, appended to and created when missing).
// False with `err` set ("open /dev/parport0: Permission denied") when the device cannot
// be used; the port is then absent. A FIFO without a reader is accepted and shows off.
bool printer_configure(int port, const std::string& dev, std::string& err);
// Without an option: lptN is /dev/parport(N-1) where it exists, else no port.
bool printer_configure_default(int port, std::string& err);

// Puts `backend` behind port 0-2 (nullptr: no port) and sets its BIOS word.
void printer_install(int port, std::unique_ptr<printer_backend> backend);

// Writes what the devices take of the gathered bytes, without waiting, and looks after
// idle devices (a FIFO reader gone, paper out) now and then.
void printer_flush();

// Gathered bytes wait in the block until they are `bytes` or have waited `ms` (or a job
// ends, or the port closes): a device then costs a write per so many bytes instead of
// one per pump's return. Off (0) unless set; the server sets it for its ports.
void printer_gather(uint32_t bytes, int ms);
// Milliseconds until bytes held back that way are due; -1 when none wait.
int printer_gather_wait_ms();

// Whether gathered bytes still wait for a device that is on but takes no more now; the
// main loop then comes back soon (and its pump flushes) instead of sleeping long.
bool printer_pending();

// How a gathering port's device is now, and the errno of its last failure (0 none); a
// register port or no port reads as ok and 0.
printer_io printer_state(int port);
int printer_errno(int port);
// What a job printer last said went wrong (a refused connection or certificate), empty
// when nothing did.
std::string printer_reason(int port);

// Ends every port: waits up to `wait_ms` milliseconds for gathered bytes to go out.
void printer_close_all(int wait_ms);

// A pump's wait for not-ready printers, kept across the waits of one pump call.
struct printer_wait_state {
    int64_t spin_start_ns = 0;
    int sleep_ms = 0;
};
// Waits a little for one of the ports in the bit mask `ports` to change; returns at once
// when `attention` is set.
void printer_wait(unsigned ports, printer_wait_state& w);

using job_done_fn = void (*)(int port, const job_outcome&);
void printer_job_hook(job_done_fn fn);

// False while the port still finishes its previous job (or has no printer).
bool printer_job_begin(int port, const printer_job& job);
void printer_job_end(int port);
void printer_job_cancel(int port);
// Whether a job is begun and not yet reported done.
bool printer_job_open(int port);
// The port's idle=SECONDS: a job ends after this long without data.
int printer_idle_s(int port);
// Whether the backend keeps what it took of a job broken off by a restart.
bool printer_keeps_partial(int port);
