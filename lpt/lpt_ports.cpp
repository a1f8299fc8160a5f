// Printer port tests: the port addresses, one byte sent, initialise, ready, paper out.
#include "lpt/lpt.h"
#include "printers/printer.h"

namespace {

constexpr uint8_t READY_BITS = 0x90;  // not busy and selected
constexpr uint8_t PAPER_OUT = 0x20;
constexpr uint8_t STROBE_ON = 0x0D;
constexpr uint8_t STROBE_OFF = 0x0C;
constexpr uint8_t BIOS_TROUBLE = 0x28;  // BIOS status: out of paper, I/O error

// The port's base from the BIOS data area; 0 for no port (or no such index).
uint16_t base_of(uint16_t port) {
    return port < PORT_COUNT ? bios_lpt_base[port] : 0;
}

}  // namespace

void lpt_load_ports() {
    for (int i = 0; i < PORT_COUNT; ++i) {
        uint16_t base = bios_lpt_base[i];
        lpt_status_port[i] = base ? base + 1 : 0;
    }
}

uint16_t lpt_write_byte(uint16_t port, uint16_t byte) {
    uint16_t base = base_of(port);
    if (base == 0) return 0;
    if ((pc_inb(base + 1) & READY_BITS) != READY_BITS) return 0;
    pc_outb(base, static_cast<uint8_t>(byte));
    pc_outb(base + 2, STROBE_ON);
    pc_outb(base + 2, STROBE_OFF);
    printer_flush();
    return 1;
}

uint16_t lpt_init(uint16_t port) {
    return (printer_bios_init(port) & BIOS_TROUBLE) == 0 ? 1 : 0;
}

uint16_t lpt_ready(uint16_t port) {
    uint16_t base = base_of(port);
    if (base == 0) return 0;
    uint8_t status = pc_inb(base + 1);
    if (status & PAPER_OUT) return 0;
    return (status & READY_BITS) == READY_BITS ? 1 : 0;
}

uint16_t lpt_paper_out(uint16_t port) {
    uint16_t base = base_of(port);
    if (base == 0) return 0;
    return (pc_inb(base + 1) & PAPER_OUT) ? 1 : 0;
}
