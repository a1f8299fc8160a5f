// A printer for tests: a status you set, every register write and every printed byte
// recorded, and a small script of busy spells.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "printers/printer.h"
#include "printers/backend.h"

class printer_fake final : public register_printer {
  public:
    void write_data(uint8_t v) override;
    uint8_t read_status() override;
    void write_control(uint8_t v) override;
    void init_pulse() override;

    // What the status register shows; a ready printer at first.
    uint8_t status = PRINTER_READY;
    // After taking this many more bytes the printer turns busy (bit 7 clear in
    // `status`); -1 never.
    long busy_after = -1;
    // Status reads that still find the printer busy before `status` shows.
    long busy_reads = 0;
    // Runs at each status read, after the status is taken (a test raises attention here).
    std::function<void()> on_status_read;

    std::vector<uint8_t> printed;         // the byte on the data lines at each strobe
    std::vector<uint8_t> data_writes;     // every write to the data register
    std::vector<uint8_t> control_writes;  // every write to the control register
    long status_reads = 0;
    int init_pulses = 0;

  private:
    uint8_t data_ = 0;
    uint8_t control_ = 0x0C;
};

// Puts a new fake behind port 0-2 and returns it; the port owns it until replaced.
printer_fake* printer_install_fake(int port);
