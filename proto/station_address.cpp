// Station addresses to text and back.
#include "proto/station_address.h"

#include <cstring>

namespace {

// Returns -1 for anything but a hexadecimal digit, which the strict parser takes as malformed.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put_hex(std::string& s, uint8_t b) {
    static const char hex[] = "0123456789abcdef";
    s += hex[b >> 4];
    s += hex[b & 15];
}

}  // namespace

std::string station_text(const station_addr& a) {
    std::string s;
    for (int i = 0; i < 6; i++) {
        // Only pairs 1 to 5 get a ":" in front, which gives 6 * 2 + 5 = 17 characters.
        if (i) s += ':';
        put_hex(s, a[i]);
    }
    return s;
}

std::string station_type_text(const station_addr& a, const uint8_t type[2]) {
    std::string s = station_text(a) + '.';
    put_hex(s, type[0]);
    put_hex(s, type[1]);
    return s;
}

// The destination is the frame's first six bytes and the type stands at offset 12, so `frame`
// needs at least 14 readable bytes.
std::array<std::string, 2> segment_unicast_names(const uint8_t* frame) {
    station_addr to = station_addr_at(frame);
    return {station_type_text(to, frame + 12), station_text(to)};
}

station_addr station_addr_at(const uint8_t* p) {
    station_addr a;
    std::memcpy(a.data(), p, a.size());
    return a;
}

bool parse_station(const std::string& text, station_addr& a) {
    if (text.size() != STATION_TEXT) return false;
    // Parsed into a local, so a bad later pair cannot leave `a` half changed.
    station_addr r;
    for (int i = 0; i < 6; i++) {
        // Pair i starts at 3 * i, so its separator is one before: 2, 5, 8, 11, 14.
        if (i && text[3 * i - 1] != ':' && text[3 * i - 1] != '-') return false;
        int hi = hex_digit(text[3 * i]), lo = hex_digit(text[3 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        r[i] = uint8_t(hi << 4 | lo);
    }
    a = r;
    return true;
}

// The result can exceed 15 or wrap: "G" gives 71 - 65 + 10 = 16, and a blank gives 32 - 48 modulo
// the width of unsigned.
unsigned station_digit(char ch) {
    unsigned c = static_cast<unsigned char>(ch);
    if (c <= '9') return c - '0';
    if (c < 'a') return c - 'A' + 10;
    return c - 'a' + 10;
}

bool parse_station_tolerant(const char* text, uint8_t address[6]) {
    // The length first, so that no separator test reads past the end of a short text.
    if (strnlen(text, STATION_TEXT) < STATION_TEXT) return false;
    for (std::size_t pos = 2; pos <= 14; pos += 3) {
        if (text[pos] != '-' && text[pos] != ':') return false;
    }
    for (std::size_t i = 0; i < 6; ++i) {
        // The cast drops what overflows a byte: "G1" is 16 * 16 + 1 = 257, stored as 1.
        address[i] =
            static_cast<uint8_t>(station_digit(text[3 * i]) * 16 + station_digit(text[3 * i + 1]));
    }
    return true;
}
