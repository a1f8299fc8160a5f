// The station address argument of lanhalt.
#include "halt/lanhalt.h"
#include "proto/station_address.h"

uint16_t parse_station_address(const char* text, uint8_t* address) {
    return parse_station_tolerant(text, address) ? 1 : 0;
}
