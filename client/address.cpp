// Reading and writing station addresses as text.
#include "client/address.h"

#include <cstring>

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Pair i starts at 3 * i with its separator just before, so the last pair sits at 15 and 16 of the
// 17 characters. The first separator sets the kind for the rest, and out is written only on
// success.
bool parse_station_addr(const std::string& text, station_addr& out) {
    if (text.size() != 17) return false;
    char sep = text[2];
    if (sep != ':' && sep != '-') return false;
    station_addr a{};
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0 && text[3 * i - 1] != sep) return false;
        int hi = hex_value(text[3 * i]);
        int lo = hex_value(text[3 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        a[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    out = a;
    return true;
}

// p must have a full address to read; it needs no alignment.
station_addr station_addr_at(const uint8_t* p) {
    station_addr a;
    std::memcpy(a.data(), p, a.size());
    return a;
}
