// The test's own pcap reader: little-endian files only, as the writer makes them.
#include "pcap_file.h"

namespace {

// Starts at the highest byte and shifts down, so D4 C3 B2 A1 gives 0xA1B2C3D4. The caller must
// make sure that four bytes exist at `at`.
uint32_t get32(const std::string& s, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | uint8_t(s[at + std::size_t(i)]);
    return v;
}

}  // namespace

pcap_file read_pcap(const std::string& s) {
    pcap_file f;
    if (s.size() < 24) {
        f.why = "no whole file header (" + std::to_string(s.size()) + " bytes)";
        return f;
    }
    // The version is two 16-bit fields read as one word: major 2 lands in the low half, minor 4 in
    // the high half.
    if (get32(s, 0) != 0xA1B2C3D4 || get32(s, 4) != 0x00040002 || get32(s, 20) != 1) {
        f.why = "not a little-endian pcap 2.4 file of link type 1";
        return f;
    }
    std::size_t at = 24;
    while (at < s.size()) {
        if (s.size() - at < 16) {
            f.why = "a record header cut short at " + std::to_string(at);
            return f;
        }
        pcap_record r{get32(s, at), get32(s, at + 4), get32(s, at + 8), get32(s, at + 12), {}};
        at += 16;
        // Comparing with the bytes left avoids an overflowing sum. Frames cut short when captured
        // (incl below orig) are refused too.
        if (r.incl > s.size() - at || r.incl != r.orig || r.usec >= 1000000) {
            f.why = "a bad record at " + std::to_string(at - 16);
            return f;
        }
        r.bytes = s.substr(at, r.incl);
        at += r.incl;
        f.records.push_back(r);
    }
    f.ok = true;
    return f;
}
