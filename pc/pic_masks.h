// The two 8259 interrupt controllers, reduced to what programs here touch: their
// interrupt mask registers at I/O 0x21 (lines 0..7) and 0xA1 (lines 8..15), reached
// through the I/O space (pc/io_space.h). Both masks start at 0xFF (every line masked).
// No hardware is touched.
#pragma once

#include <cstdint>

#include "pc/io_space.h"

inline constexpr uint16_t PIC1_MASK_PORT = 0x21;
inline constexpr uint16_t PIC2_MASK_PORT = 0xA1;

// Claims the two mask registers in the I/O space; the I/O space does it itself.
void pic_claim();
// Both masks back to their start value 0xFF.
void pc_pic_reset();
