// Station addresses as a person types and reads them: six hexadecimal pairs joined by
// ":" (or "-" when read), digits in either case.
#pragma once

#include <string>

#include "pktdrv/attachment.h"
#include "pktdrv/station_text.h"  // station_text: the text of an address

inline constexpr station_addr BROADCAST_ADDR = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Strict: exactly six pairs, one kind of separator, nothing behind. False when malformed.
bool parse_station_addr(const std::string& text, station_addr& out);
station_addr station_addr_at(const uint8_t* p);
