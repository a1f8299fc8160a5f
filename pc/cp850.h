// Code page 850, the Western European DOS character set, as Unicode: ASCII below 0x80
// (a printer's controls stay controls), the table above.
#pragma once

#include <cstdint>

char32_t cp850_glyph(uint8_t c);
