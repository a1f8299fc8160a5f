// Interrupt-line enable at the (virtual) 8259 interrupt controllers.
#pragma once

#include <cstdint>

// Clears the line's bit in the mask register at 0x21 (lines 0..7) or 0xA1 (8..15);
// a line above 15 changes nothing.
void pic_unmask(uint16_t line);
