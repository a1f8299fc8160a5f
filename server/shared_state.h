// Globals of the server that several of its parts share.
#pragma once

#include <cstdint>

#include "proto/ports.h"

extern int16_t port_quota;           // free_count at start-up / PORT_COUNT
extern uint16_t loops_max;           // idle pass rate, the load meter's base; 10 at start
extern uint16_t reset_countdown[PORT_COUNT];  // seconds until a cancelled port's printer is reset
extern uint16_t driver_handle;
extern uint8_t station_address[6];
extern uint8_t* video_base;  // the text screen's memory, two bytes a cell
