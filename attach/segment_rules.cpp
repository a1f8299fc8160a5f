// Segment names, station file names and derived station addresses.
#include "attach/segment_rules.h"

#include <unistd.h>

#include <cstring>

#include "proto/station_address.h"

// No '/' gets through, so a name stays one component of the directory path that open_segment
// builds from it.
bool segment_name_ok(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool station_file_name(const char* name, station_addr& a) {
    // Only the canonical spelling, so that one station has exactly one file name.
    return parse_station(name, a) && station_text(a) == name;
}

// The same seed and probe give the same address on every run.
station_addr derived_address(const std::string& seed, int probe) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    auto mix = [&](uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    };
    for (char c : seed) mix(uint8_t(c));
    // The probe goes in after the seed, low byte first, so each further probe changes the hash and
    // not just one byte of the address.
    for (int i = 0; i < 4; i++) mix(uint8_t(probe >> (8 * i)));
    station_addr a;
    for (int i = 0; i < 6; i++) a[i] = uint8_t(h >> (8 * i));
    // Bit 0 is cleared and bit 1 set: 0xFF becomes 0xFE, 0x01 becomes 0x02.
    a[0] = uint8_t((a[0] & 0xFC) | 0x02);  // locally administered, not a group
    return a;
}

std::string segment_name_shown(const std::string& name) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : name) {
        // The backslash is escaped too (as \x5c), so a name holding the literal text \x41 cannot
        // be mistaken for an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

station_addr host_derived_address(const std::string& seed, int probe) {
    char host[256] = {};
    // The zeroed buffer and the size one short keep `host` terminated even when the name is cut;
    // if the call fails, the seed alone decides.
    gethostname(host, sizeof host - 1);
    return derived_address(seed + '\0' + host, probe);
}
