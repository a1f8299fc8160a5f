// What stands behind one printer port: the interface of the printer backends.
//
// A register backend (ppdev, the tests' fake) sees every register access. A gathering
// backend (USB printer, character device, FIFO, file) is handed blocks of the bytes
// that were strobed, and tells how its device is: on, would block, off, out of paper or
// in error. Nothing here blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

enum class printer_io : uint8_t { ok, would_block, off, paper_out, error };

class printer_backend {
  public:
    virtual ~printer_backend() = default;

    // True: every register access goes to the register calls below.
    virtual bool registers() const = 0;

    // Register backends.
    virtual void write_data(uint8_t) {}
    virtual uint8_t read_status() { return 0; }
    virtual void write_control(uint8_t) {}
    // The initialise pulse of the BIOS printer service; leaves control at 0x0C.
    virtual void init_pulse() {}

    // Gathering backends.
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
};
