// The characters of the printers' international sets (ESC R n) and the code pages.
#pragma once

#include <cstdint>

#include "render/page.h"

// What `c` (below 0x80) prints as in international set `set`; `c` itself where the set
// leaves it, or for a set there is not.
char32_t international_glyph(int set, uint8_t c);
// What byte `c` prints as in code page `cp`; bytes below 0x20 as the PC shows them.
char32_t code_page_glyph(render_code_page cp, uint8_t c);
