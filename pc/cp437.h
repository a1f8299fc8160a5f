// Code page 437, the PC's character set, as Unicode: the glyph of every byte, the
// control range included (0x01 ☺, 0x0D ♪, 0x7F ⌂), as the PC's screen shows it.
#pragma once

#include <cstdint>

// The glyph the PC shows for `c`; 0x00 shows as a blank.
char32_t cp437_glyph(uint8_t c);
// The printable byte (0x20..0x7E, 0x80..0xFF) whose glyph is `glyph`, or -1 when there
// is none: how a typed character becomes a character code. ASCII maps to itself.
int cp437_from_glyph(char32_t glyph);
