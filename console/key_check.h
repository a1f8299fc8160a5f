// The BIOS keyboard: key words are the scan code in the high byte and the character in
// the low byte (F1 0x3B00 .. F10 0x4400, y 0x1579, Y 0x1559).
#pragma once

#include <cstdint>

// The key word of the waiting key, which stays waiting; 0 when none waits.
uint16_t kbd_peek();
// Takes the waiting key out of the buffer and returns its word; waits for one if none.
uint16_t kbd_read();
