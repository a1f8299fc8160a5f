// Code page 437 as UTF-8: the glyph of every byte of the PC's character set, control
// bytes included, so that text from a server never reaches the terminal as a control.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The Unicode code point that shows byte `c`; byte 0 shows as a blank.
char32_t cp437_code_point(uint8_t c);

// Appends the glyphs of `n` bytes to `out`, encoded as UTF-8.
void cp437_append_utf8(std::string& out, const uint8_t* bytes, std::size_t n);
