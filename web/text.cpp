/*
 * Decides between two readings of a text: bytes with the structure of UTF-8 pass unchanged, others
 * are converted whole from code page 437, never in part.
 */
#include "web/text.h"

#include <cstdint>

#include "pc/cp437.h"

bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2
                                     : (c & 0xF8) == 0xF0   ? 3 : 4;
        // Rejects impossible lead bytes and checks the remaining length before the loop reads
        // ahead.
        if (more > 3 || s.size() - i < more + 1) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += 1 + more;
    }
    return true;
}

std::string web_text(const std::string& s) {
    if (valid_utf8(s)) return s;
    std::string out;
    cp437_append_utf8(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return out;
}
