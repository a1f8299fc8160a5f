// BIOS key words from typed characters and ncurses key codes.
#include "platform/terminal_keys.h"

#include <curses.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// A word has the scan code in the high byte and the character in the low one: y is key 0x15 with
// 0x79, Y the same key with 0x59. Control characters take the key of their letter, so 0x01 gives
// 0x1E01. é has no US key, only its code page 437 byte 0x82; € has neither and gives 0.
TEST(TerminalKeys, CharactersGiveUsLayoutKeyWords) {
    struct {
        char32_t ch;
        uint16_t word;
    } cases[] = {
        {U'y', 0x1579}, {U'Y', 0x1559}, {U'n', 0x316E}, {U'N', 0x314E}, {U'a', 0x1E61},
        {U'z', 0x2C7A}, {U'1', 0x0231}, {U'0', 0x0B30}, {U'!', 0x0221}, {U' ', 0x3920},
        {U'~', 0x297E}, {U'?', 0x353F}, {U'"', 0x2822}, {U'|', 0x2B7C}, {U'/', 0x352F},
        {0x0D, 0x1C0D}, {0x1B, 0x011B}, {0x09, 0x0F09}, {0x7F, 0x0E08}, {0x08, 0x0E08},
        {0x01, 0x1E01}, {0x19, 0x1519}, {0x00, 0x0300}, {U'é', 0x0082}, {U'€', 0x0000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bios_key_from_char(c.ch), c.word) << "char " << uint32_t(c.ch);
}

// Case makes no difference, and digits leave their plain scan codes: 1 goes from 0x02 to 0x78.
TEST(TerminalKeys, AltCharactersHaveNoCharacterCode) {
    EXPECT_EQ(bios_key_alt_char(U'y'), 0x1500);
    EXPECT_EQ(bios_key_alt_char(U'Y'), 0x1500);
    EXPECT_EQ(bios_key_alt_char(U'1'), 0x7800);
    EXPECT_EQ(bios_key_alt_char(U'0'), 0x8100);
    EXPECT_EQ(bios_key_alt_char(U'é'), 0x0000);
}

// Modified keys are numbered in blocks of twelve: 22 is 12 + 10, Shift-F10, and gives 0x5D00.
// Blocks with Shift added share words, so F37 equals F25 and F61 equals F49. Keys without a word
// give 0.
TEST(TerminalKeys, FunctionKeysAndTheirModifiers) {
    struct {
        int keycode;
        uint16_t word;
    } cases[] = {
        {KEY_F(1), 0x3B00},      {KEY_F(3), 0x3D00},  {KEY_F(9), 0x4300},  {KEY_F(10), 0x4400},
        {KEY_F(11), 0x8500},     {KEY_F(12), 0x8600}, {KEY_F(13), 0x5400}, {KEY_F(22), 0x5D00},
        {KEY_F(25), 0x5E00},     {KEY_F(34), 0x6700}, {KEY_F(37), 0x5E00}, {KEY_F(49), 0x6800},
        {KEY_F(58), 0x7100},     {KEY_F(61), 0x6800}, {KEY_UP, 0x4800},    {KEY_DC, 0x5300},
        {KEY_BACKSPACE, 0x0E08}, {KEY_ENTER, 0x1C0D}, {KEY_F(0), 0},       {KEY_MOUSE, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(bios_key_from_curses(c.keycode), c.word) << c.keycode;
    EXPECT_EQ(bios_key_alt_curses(KEY_F(1)), 0x6800);
    EXPECT_EQ(bios_key_alt_curses(KEY_F(10)), 0x7100);
    // Alt outranks the Shift in 22, so this equals Alt-F10 above.
    EXPECT_EQ(bios_key_alt_curses(KEY_F(22)), 0x7100);
    EXPECT_EQ(bios_key_alt_curses(KEY_UP), 0);
}

// 0x3B00 to 0x4400 are the words of plain F1 to F10.
TEST(TerminalKeys, NoModifiedFunctionKeyActsAsAPlainOne) {
    for (int n = 13; n <= 63; ++n) {
        uint16_t w = bios_key_from_curses(KEY_F(n));
        EXPECT_FALSE(w >= 0x3B00 && w <= 0x4400) << "F" << n << " gives " << std::hex << w;
        EXPECT_NE(w, 0) << "F" << n;
    }
    for (int n = 1; n <= 63; ++n) {
        uint16_t w = bios_key_alt_curses(KEY_F(n));
        EXPECT_FALSE(w >= 0x3B00 && w <= 0x4400) << "Alt-F" << n;
    }
}

TEST(TerminalKeys, ExtraSequencesAreDistinctEscapeSequences) {
    int count = 0;
    const extra_key* keys = terminal_extra_keys(&count);
    // An empty table would pass the loop without checking anything.
    ASSERT_GT(count, 0);
    std::set<std::string> seen;
    for (int i = 0; i < count; ++i) {
        std::string s = keys[i].sequence;
        // The messages drop the escape byte so that the terminal does not act on the sequence.
        EXPECT_EQ(s[0], '\033') << s.substr(1);
        EXPECT_GE(s.size(), 3u) << s.substr(1);
        EXPECT_TRUE(seen.insert(s).second) << "twice: " << s.substr(1);
        // The same numbers, 1 to 63, that the loops above pass to KEY_F.
        EXPECT_GE(keys[i].fkey, 1);
        EXPECT_LE(keys[i].fkey, 63);
    }
}

}  // namespace
