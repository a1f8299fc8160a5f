// What stands behind one printer port: the interface of the printer backends.
//
// A backend takes one of two roles, and derives from the class of its role:
//   register_printer  sees every register access (ppdev, the tests' fake);
//   byte_printer      is handed blocks of the bytes that were strobed and tells how its
//                     device is: on, would block, off, out of paper or in error (USB
//                     printer, character device, FIFO, file, and the job printers:
//                     socket, IPP, CUPS, PDF, which also take the optional job calls).
// printer_backend is what a port holds: both roles' calls, with defaults that do
// nothing. Nothing here blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

enum class printer_io : uint8_t { ok, would_block, off, paper_out, error };

// Where a print job stands on a printer that knows jobs.
enum class job_state : uint8_t {
    running,  // taking bytes, or finishing after job_end
    done,     // the printer (or its scheduler) has the whole job
    broken,   // the printer broke the job off (reset, aborted): send it again whole
    failed,   // refused for good (the document refused as it is, the file cannot be made)
    away,     // the printer could not take the job at all (not there, not reachable, not
              // accepting jobs): off; the job waits, and goes whole once the printer is back
};

struct job_info {
    std::string name;  // "lpt1 from NAME (ADDRESS)"
    std::string user;  // the station's name, or its address without one
};

class printer_backend {
  public:
    virtual ~printer_backend() = default;

    // True: every register access goes to the register calls below.
    virtual bool registers() const = 0;

    // Register printers.
    virtual void write_data(uint8_t) {}
    virtual uint8_t read_status() { return 0; }
    virtual void write_control(uint8_t) {}
    // The initialise pulse of the BIOS printer service; leaves control at 0x0C.
    virtual void init_pulse() {}

    // Byte printers.
    // (Re)opens the device; ok, off (no device, no reader yet) or error.
    virtual printer_io open() { return printer_io::ok; }
    // Writes what the device takes of p[0, n) into `taken`; ok when it took some.
    virtual printer_io write(const uint8_t*, std::size_t, std::size_t& taken) {
        taken = 0;
        return printer_io::error;
    }
    // How the device is while nothing is written (a reader gone, paper out).
    virtual printer_io check() { return printer_io::ok; }
    // The descriptor that turns writable (POLLOUT) when the device takes bytes again.
    virtual int wait_fd() const { return -1; }

    // Job printers (socket, IPP, CUPS, PDF) turn each station's print into a job of
    // their own; the others are byte streams and ignore these calls. Between job_begin
    // and job_end, write() takes the job's bytes; open() then (re)connects for the job.
    virtual bool jobs() const { return false; }
    // Whether the printer keeps what it took of a job that broke off with the server (a
    // raw socket printer prints it; an IPP job is aborted). Decides where a restart of
    // the server takes up a job: behind what was taken, or from its start.
    virtual bool keeps_partial() const { return true; }
    virtual void job_begin(const job_info&) {}
    // The document format of the job's bytes from here on (application/pdf when a job is
    // rendered, a job's own language passed through): told before open().
    virtual void job_format(const std::string&) {}
    // Every byte has been written: finish the job without blocking; job_poll says when.
    virtual void job_end() {}
    virtual void job_cancel() {}
    virtual job_state job_poll() { return job_state::done; }
    // One line on what went wrong last (for the log), empty when nothing did.
    virtual std::string job_error() const { return {}; }
    // The pages of the last job that the printer has whole, where it counted them (a
    // rendering printer counts the pages it drew); none otherwise.
    virtual std::optional<uint64_t> job_pages() const { return std::nullopt; }
};

// A printer driven through its three registers: it writes the four calls.
class register_printer : public printer_backend {
  public:
    bool registers() const final { return true; }
    void write_data(uint8_t) override = 0;
    uint8_t read_status() override = 0;
    void write_control(uint8_t) override = 0;
    void init_pulse() override = 0;
};

// A printer fed blocks of bytes: it writes write(), and open(), check(), wait_fd() and
// the job calls where its device has them.
class byte_printer : public printer_backend {
  public:
    bool registers() const final { return false; }
    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override = 0;
};
