// The PC's I/O port space: what answers pc_inb and pc_outb.
//
// Devices claim a range of addresses with io_claim (the interrupt controllers at 0x21
// and 0xA1, each printer port its three registers) and give it up with io_release.
// An address nobody claimed reads 0xFF, as an empty ISA bus does, and ignores writes.
#pragma once

#include <cstdint>

inline constexpr uint16_t IO_SPACE = 0x400;  // I/O addresses the ISA bus decodes

struct io_device {
    uint8_t (*in)(uint16_t addr);
    void (*out)(uint16_t addr, uint8_t value);
};

// Puts `dev` behind [first, first + count); it must stay valid while claimed.
void io_claim(uint16_t first, uint16_t count, const io_device* dev);
void io_release(uint16_t first, uint16_t count);

uint8_t pc_inb(uint16_t addr);
void pc_outb(uint16_t addr, uint8_t value);
