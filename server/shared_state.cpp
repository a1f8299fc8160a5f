// The globals of the server that several of its parts share, at their values at load.
#include "server/shared_state.h"
#include "proto/ports.h"

int16_t port_quota = 0;
uint16_t loops_max = 10;
uint16_t driver_handle = 0;
uint8_t station_address[6] = {0, 0, 0, 0, 0, 0};
uint8_t* video_base = nullptr;
