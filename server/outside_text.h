// Text from outside (command line, names file, frames) written at the cursor as plain
// characters: a control byte would move the cursor elsewhere on the screen, so each
// one is shown as "?".
#pragma once

#include <cstddef>

// Writes at most `max` characters of `text` (up to its zero byte).
void put_plain(const char* text, std::size_t max);
