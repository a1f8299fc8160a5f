// Globals of the server that several of its parts share. The pool's free_count is
// net/pkt_buffer.h's; a port's own state, reset_countdown with it, is in its record.
#pragma once

#include <cstdint>

#include "net/pkt_buffer.h"
#include "proto/ports.h"
#include "server/port.h"

extern int16_t port_quota;           // free_count at start-up / PORT_COUNT
extern uint16_t loops_max;           // idle pass rate, the load meter's base; 10 at start
extern uint16_t driver_handle;
extern uint8_t station_address[6];
extern uint8_t* video_base;  // the text screen's memory, two bytes a cell
