// The two 8259 interrupt controllers, reduced to what programs here touch: their
// interrupt mask registers at I/O 0x21 (lines 0..7) and 0xA1 (lines 8..15).
//
// pc_inb and pc_outb reach this machine's I/O space, which holds only these two
// registers: other ports read 0xFF and ignore writes. Both masks start at 0xFF (every
// line masked). No hardware is touched.
#pragma once

#include <cstdint>

inline constexpr uint16_t PIC1_MASK_PORT = 0x21;
inline constexpr uint16_t PIC2_MASK_PORT = 0xA1;

uint8_t pc_inb(uint16_t port);
void pc_outb(uint16_t port, uint8_t value);

// Both masks back to their start value 0xFF.
void pc_pic_reset();
