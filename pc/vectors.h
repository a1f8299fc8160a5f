// The interrupt vector table, read and set as through DOS functions 0x35 and 0x25.
//
// A vector holds a plain function. pc_raise runs whatever the vector holds at that
// moment, the way the hardware would enter it; the tick source raises 0x1C this way.
// Every vector starts at a handler that does nothing, as the BIOS's 0x1C does. The
// table may be set from the main thread while another thread raises a vector.
#pragma once

#include <cstdint>

using pc_handler = void (*)();

// The handler every vector holds at start: it returns at once.
void pc_default_handler();

pc_handler pc_get_vector(uint8_t vector);
void pc_set_vector(uint8_t vector, pc_handler handler);  // nullptr puts the default back

// Enters the handler at `vector`.
void pc_raise(uint8_t vector);

inline constexpr uint8_t TIMER_TICK_VECTOR = 0x1C;
