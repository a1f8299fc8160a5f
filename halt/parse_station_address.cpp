// The station address argument of lanhalt.
#include <cstring>

#include "halt/lanhalt.h"

namespace {

constexpr std::size_t ADDRESS_TEXT = 17;  // characters

unsigned digit_value(char ch) {
    unsigned c = static_cast<unsigned char>(ch);
    if (c <= '9') return c - '0';
    if (c < 'a') return c - 'A' + 10;
    return c - 'a' + 10;
}

}  // namespace

uint16_t parse_station_address(const char* text, uint8_t* address) {
    // The length first, so that no separator test reads past the end of a short text.
    if (strnlen(text, ADDRESS_TEXT) < ADDRESS_TEXT) return 0;
    for (std::size_t pos = 2; pos <= 14; pos += 3) {
        if (text[pos] != '-' && text[pos] != ':') return 0;
    }
    for (std::size_t i = 0; i < 6; ++i) {
        address[i] =
            static_cast<uint8_t>(digit_value(text[3 * i]) * 16 + digit_value(text[3 * i + 1]));
    }
    return 1;
}
