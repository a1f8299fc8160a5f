// The tests' printer: scripted status, recorded registers.
#include "fakes/printer_fake.h"

// Imitates a printer at its registers: a written byte waits in data_ and counts as printed when a
// control write raises the strobe, while status reads follow the scripted busy spells.
void printer_fake::write_data(uint8_t v) {
    data_ = v;
    data_writes.push_back(v);
}

uint8_t printer_fake::read_status() {
    ++status_reads;
    uint8_t s = status;
    if (busy_reads > 0) {
        --busy_reads;
        s &= ~STATUS_NOT_BUSY;
    }
    if (on_status_read) on_status_read();
    return s;
}

void printer_fake::write_control(uint8_t v) {
    control_writes.push_back(v);
    // Strobe held high over two writes prints once.
    if (v & ~control_ & CONTROL_STROBE) {
        printed.push_back(data_);
        // With busy_after 2, the second byte turns the printer busy.
        if (busy_after > 0 && --busy_after == 0) {
            status &= ~STATUS_NOT_BUSY;
            busy_after = -1;
        }
    }
    control_ = v;
}

void printer_fake::init_pulse() {
    ++init_pulses;
    write_control(0x08);
    write_control(0x0C);
}

printer_fake* printer_install_fake(int port) {
    auto f = std::make_unique<printer_fake>();
    printer_fake* raw = f.get();
    printer_install(port, std::move(f));
    return raw;
}
