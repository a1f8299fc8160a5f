// Station addresses to text and back.
#include "pktdrv/station_text.h"

namespace {

// The digit's value, 0 to 15, or -1, which the caller must test before shifting.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string station_text(const station_addr& a) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 6; i++) {
        if (i) s += ':';
        s += hex[a[i] >> 4];
        s += hex[a[i] & 15];
    }
    return s;
}

bool parse_station(const std::string& text, station_addr& a) {
    if (text.size() != 17) return false;
    // Filled apart from `a`, so that a malformed text leaves the caller's address as it was.
    station_addr r;
    for (int i = 0; i < 6; i++) {
        // Pair i starts at 3 * i with its separator just before: index 2 for i = 1.
        if (i && text[3 * i - 1] != ':' && text[3 * i - 1] != '-') return false;
        int hi = hex_digit(text[3 * i]), lo = hex_digit(text[3 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        r[i] = uint8_t(hi << 4 | lo);
    }
    a = r;
    return true;
}
