// The twelve code points an international set replaces: 23 24 40 5B 5C 5D 5E 60 7B 7C
// 7D 7E (hex), for sets 0-13 and 64 (Legal), as the Epson manuals tabulate them.
#include "render/charsets.h"

#include "pc/cp437.h"
#include "pc/cp850.h"

namespace {

constexpr uint8_t points[12] = {0x23, 0x24, 0x40, 0x5B, 0x5C, 0x5D,
                                0x5E, 0x60, 0x7B, 0x7C, 0x7D, 0x7E};

constexpr char32_t sets[15][12] = {
    {U'#', U'$', U'@', U'[', U'\\', U']', U'^', U'`', U'{', U'|', U'}', U'~'},  // 0 USA
    {U'#', U'$', U'à', U'°', U'ç', U'§', U'^', U'`', U'é', U'ù', U'è', U'¨'},   // 1 France
    {U'#', U'$', U'§', U'Ä', U'Ö', U'Ü', U'^', U'`', U'ä', U'ö', U'ü', U'ß'},   // 2 Germany
    {U'£', U'$', U'@', U'[', U'\\', U']', U'^', U'`', U'{', U'|', U'}', U'~'},  // 3 UK
    {U'#', U'$', U'@', U'Æ', U'Ø', U'Å', U'^', U'`', U'æ', U'ø', U'å', U'~'},   // 4 Denmark I
    {U'#', U'¤', U'É', U'Ä', U'Ö', U'Å', U'Ü', U'é', U'ä', U'ö', U'å', U'ü'},   // 5 Sweden
    {U'#', U'$', U'@', U'°', U'\\', U'é', U'^', U'ù', U'à', U'ò', U'è', U'ì'},  // 6 Italy
    {U'₧', U'$', U'@', U'¡', U'Ñ', U'¿', U'^', U'`', U'¨', U'ñ', U'}', U'~'},   // 7 Spain I
    {U'#', U'$', U'@', U'[', U'¥', U']', U'^', U'`', U'{', U'|', U'}', U'~'},   // 8 Japan
    {U'#', U'¤', U'É', U'Æ', U'Ø', U'Å', U'Ü', U'é', U'æ', U'ø', U'å', U'ü'},   // 9 Norway
    {U'#', U'$', U'É', U'Æ', U'Ø', U'Å', U'Ü', U'é', U'æ', U'ø', U'å', U'ü'},   // 10 Denmark II
    {U'#', U'$', U'á', U'¡', U'Ñ', U'¿', U'é', U'`', U'í', U'ñ', U'ó', U'ú'},   // 11 Spain II
    {U'#', U'$', U'á', U'¡', U'Ñ', U'¿', U'é', U'ü', U'í', U'ñ', U'ó', U'ú'},   // 12 Latin America
    {U'#', U'$', U'@', U'[', U'₩', U']', U'^', U'`', U'{', U'|', U'}', U'~'},   // 13 Korea
    {U'#', U'$', U'§', U'°', U'\'', U'"', U'¶', U'`', U'©', U'®', U'†', U'™'},  // 64 Legal
};

}  // namespace

char32_t international_glyph(int set, uint8_t c) {
    int row = set == 64 ? 14 : set;
    if (row < 0 || row > 14) return c;
    for (int i = 0; i < 12; ++i) {
        if (points[i] == c) return sets[row][i];
    }
    return c;
}

char32_t code_page_glyph(render_code_page cp, uint8_t c) {
    if (c >= 0x20 && c < 0x7F) return c;
    switch (cp) {
        case render_code_page::cp437:
            return cp437_glyph(c);
        case render_code_page::cp850:
            return c < 0x80 ? cp437_glyph(c) : cp850_glyph(c);
        case render_code_page::latin1:
            return c >= 0xA0 ? c : U' ';
    }
    return c;
}
