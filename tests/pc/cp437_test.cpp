// The code page 437 glyph table against the C library's own IBM437 converter.
#include "pc/cp437.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <locale.h>
#include <wchar.h>

namespace {

// Checks the byte-to-glyph table in two halves: bytes from 0x80 up against iconv, and the low
// bytes against a short list, because there the control codes show symbols. The other tests hold
// each glyph to one terminal column and check that cp437_from_glyph leads back to the byte, or
// gives -1 when there is none.
TEST(Cp437, HighHalfMatchesIconv) {
    iconv_t cd = iconv_open("UTF-32LE", "IBM437");
    if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "iconv has no IBM437";
    for (int c = 0x80; c < 0x100; ++c) {
        char in = static_cast<char>(c);
        char32_t out = 0;
        char* ip = &in;
        char* op = reinterpret_cast<char*>(&out);
        // iconv moves the pointers and lowers the counts, so all four are set anew for each byte.
        size_t il = 1, ol = sizeof out;
        ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << c;
        EXPECT_EQ(cp437_glyph(static_cast<uint8_t>(c)), out) << "byte " << c;
    }
    iconv_close(cd);
}

TEST(Cp437, ControlBytesShowTheirGlyphs) {
    struct {
        uint8_t byte;
        char32_t glyph;
    } cases[] = {{0x00, U' '}, {0x01, U'☺'}, {0x07, U'•'}, {0x0A, U'◙'}, {0x0D, U'♪'},
                 {0x1B, U'←'}, {0x1F, U'▼'}, {0x7F, U'⌂'}, {0xC9, U'╔'}, {0xFF, 0x00A0}};
    for (const auto& c : cases) EXPECT_EQ(cp437_glyph(c.byte), c.glyph) << int(c.byte);
    for (int c = 0x20; c < 0x7F; ++c) EXPECT_EQ(cp437_glyph(static_cast<uint8_t>(c)), char32_t(c));
}

TEST(Cp437, EveryGlyphIsOnePrintableColumn) {
    // wcwidth follows LC_CTYPE; the plain C locale may not know these characters.
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    for (int c = 0; c < 0x100; ++c) {
        char32_t g = cp437_glyph(static_cast<uint8_t>(c));
        EXPECT_FALSE(g < 0x20 || (g >= 0x7F && g < 0xA0)) << "byte " << c << " is a control";
        EXPECT_EQ(wcwidth(static_cast<wchar_t>(g)), 1) << "byte " << c;
    }
}

TEST(Cp437, GlyphToByteInvertsThePrintableBytes) {
    for (int c = 0x20; c < 0x100; ++c) {
        if (c == 0x7F) continue;
        EXPECT_EQ(cp437_from_glyph(cp437_glyph(static_cast<uint8_t>(c))), c) << c;
    }
    EXPECT_EQ(cp437_from_glyph(U'€'), -1);
    // U+0007 is the control character itself; byte 7 shows the bullet.
    EXPECT_EQ(cp437_from_glyph(0x0007), -1);
}

}  // namespace
