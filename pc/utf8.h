// Code points as UTF-8: the glyphs of the PC's code pages all lie in the Basic
// Multilingual Plane, so one to three bytes each.
#pragma once

#include <cstdint>

// Appends `c` (below 0x10000) to `out`, a string or a vector of bytes.
template <class Bytes>
void utf8_append(Bytes& out, char32_t c) {
    using byte = typename Bytes::value_type;
    if (c < 0x80) {
        out.push_back(static_cast<byte>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<byte>(0xC0 | c >> 6));
        out.push_back(static_cast<byte>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<byte>(0xE0 | c >> 12));
        out.push_back(static_cast<byte>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<byte>(0x80 | (c & 0x3F)));
    }
}
