// Station addresses as text: six lower-case hexadecimal pairs joined by ":", read back
// strictly (both digits of every pair, ":" or "-" between them, nothing after).
#pragma once

#include <string>

#include "pktdrv/attachment.h"

std::string station_text(const station_addr& a);
bool parse_station(const std::string& text, station_addr& a);
