// The port table: the three printer ports lpt1, lpt2, lpt3 (indexes 0, 1, 2), each
// with its printer name, printer state, queue of print data and its reservation by a
// client station. Its cells on the status screen are server/status_screen.h's.
//
// A port belongs to the station that last sent print data for it while that station
// keeps sending; ports_check_timeouts ends a reservation after RESERVE_TICKS of silence
// (never while the port is held back, may_receive 0), and balance_receive shares the
// receive permission among the reserved ports by the size of their backlogs.
#pragma once

#include <cstdint>

#include "server/port.h"

inline constexpr int32_t RESERVE_TICKS = 560;  // a port's reservation time

int16_t ports_init(int argc, char** argv);
int16_t ports_check_timeouts();
void set_may_receive(int port, uint16_t flag);
int min_index3(int16_t a, int16_t b, int16_t c);
int max_index3(int16_t a, int16_t b, int16_t c);
void balance_receive();
