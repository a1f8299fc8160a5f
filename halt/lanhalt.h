// lanhalt: removes the resident packet driver, optionally setting the card's station
// address first and enabling an interrupt line afterwards.
//
//   lanhalt [interrupt line [station address]]
//
// It first opens the service's frame type; when another program (redirect) holds it,
// it says so and leaves the driver in place. Messages go to the standard output
// stream (pc/std_output.h).
//
// Exit statuses: 1 after the removal and when no driver is found; LANHALT_NO_ACCESS
// when the frame type cannot be opened; LANHALT_NOT_REMOVED when the driver refuses
// to terminate.
#pragma once

#include <cstdint>

inline constexpr int LANHALT_NOT_REMOVED = 2;
inline constexpr int LANHALT_NO_ACCESS = 3;

int lanhalt_main(int argc, char** argv);

// The interrupt line of the first argument: its first two characters as decimal
// digits, unchecked; 0 when the text is empty.
uint16_t parse_irq_line(const char* text);
