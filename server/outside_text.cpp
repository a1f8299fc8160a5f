// Plain-text output of names that come from outside.
#include "server/outside_text.h"

#include "pc/std_output.h"

// Passes text through a 128-byte buffer, written out whenever full: 300 characters go as 128, 128
// and 44. Testing max first lets text lack a zero byte.
void put_plain(const char* text, std::size_t max) {
    char shown[128];
    std::size_t n = 0;
    for (std::size_t i = 0; i < max && text[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        shown[n++] = c < 0x20 ? '?' : static_cast<char>(c);
        if (n == sizeof shown) {
            out_write(shown, n);
            n = 0;
        }
    }
    out_write(shown, n);
}
