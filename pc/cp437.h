// Code page 437, the PC's character set, as Unicode: the glyph of every byte, the
// control range included (0x01 ☺, 0x0D ♪, 0x7F ⌂), as the PC's screen shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The glyph the PC shows for `c`; 0x00 shows as a blank.
char32_t cp437_glyph(uint8_t c);
// The printable byte (0x20..0x7E, 0x80..0xFF) whose glyph is `glyph`, or -1 when there
// is none: how a typed character becomes a character code. ASCII maps to itself.
int cp437_from_glyph(char32_t glyph);
// Appends the glyphs of `n` bytes to `out` as UTF-8, so that bytes from elsewhere (a
// server's screen, its texts) never reach a terminal as controls.
void cp437_append_utf8(std::string& out, const uint8_t* bytes, std::size_t n);
