// Station addresses: the six bytes in frame order, and their text.
//
// Text is written as six lower-case hexadecimal pairs joined by ":". It is read in two
// ways. Command lines and files of our own are read strictly (parse_station): six pairs
// of hexadecimal digits in either case, ":" or "-" after each of the first five, nothing
// after. The forms the DOS programs read (lanhalt's argument, client.dat) are tolerant:
// only the separators are checked, and any character counts as a digit by
// station_digit.
#pragma once

#include <array>
#include <cstdint>
#include <string>

using station_addr = std::array<uint8_t, 6>;

inline constexpr station_addr BROADCAST_ADDR = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr std::size_t STATION_TEXT = 17;  // characters

std::string station_text(const station_addr& a);
// The virtual segment's name for the socket of one station that takes frames of one
// two-byte type: the address's text, ".", the type in four hexadecimal digits.
std::string station_type_text(const station_addr& a, const uint8_t type[2]);
// The names a frame for one station is offered to on the virtual segment, in turn: the
// station's socket for the frame's type, then the station's own.
std::array<std::string, 2> segment_unicast_names(const uint8_t* frame);
station_addr station_addr_at(const uint8_t* p);

// Strict. False, with `a` untouched, when malformed.
bool parse_station(const std::string& text, station_addr& a);

// The tolerant digit: up to "9" its code minus "0"; below "a" its code minus "A" plus
// 10; from "a" its code minus "a" plus 10. The caller keeps the byte to 8 bits.
unsigned station_digit(char ch);
// Tolerant: at least 17 characters with ":" or "-" at 2, 5, 8, 11 and 14; the pairs by
// station_digit. False, with nothing stored, otherwise.
bool parse_station_tolerant(const char* text, uint8_t address[6]);
