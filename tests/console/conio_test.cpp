// Three-column numbers, the console text path and the cursor shape.
#include "console/conio.h"

#include <gtest/gtest.h>

#include <string>

#include "pc/screen.h"
#include "pc/std_output.h"

namespace {

// Checks console output by reading the characters back from screen memory and asking where the
// cursor ended up. Columns and rows count from 1, and each cell takes two bytes with the character
// first, so column 3 of row 3 starts at byte (2 * 80 + 2) * 2 = 324.
std::string cells(int col, int row, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += static_cast<char>(screen_memory[((row - 1) * SCREEN_COLS + col - 1 + i) * 2]);
    return s;
}

TEST(ConPut3, WritesThreeColumns) {
    struct {
        uint16_t value;
        const char* text;
    } cases[] = {
        {0, "  0"},    {7, "  7"},     {9, "  9"},     {10, " 10"},  {42, " 42"},
        {99, " 99"},   {100, "100"},   {105, "105"},   {305, "305"}, {999, "999"},
        {1000, "***"}, {12345, "***"}, {65535, "***"},
    };
    for (const auto& c : cases) {
        con_clear();
        con_goto(33, 3);
        con_put3(c.value);
        // Reads one column more on either side, so that a number spilling out of its three columns
        // would show.
        EXPECT_EQ(cells(32, 3, 5), std::string(" ") + c.text + " ") << c.value;
        EXPECT_EQ(screen_cursor_col(), 36) << c.value;
        EXPECT_EQ(screen_cursor_row(), 3) << c.value;
    }
}

TEST(ConPut3, OverwritesAWiderFieldCompletely) {
    con_clear();
    con_goto(16, 2);
    con_put3(305);
    con_goto(16, 2);
    con_put3(7);
    EXPECT_EQ(cells(16, 2, 3), "  7");
}

TEST(ConPutc, TeletypeMovesOnAndWrapsAtTheEdge) {
    con_clear();
    con_goto(80, 3);
    con_putc('\xC9');
    // The cast is needed where char is signed: 0xC9 would otherwise compare as a negative number.
    EXPECT_EQ(static_cast<uint8_t>(cells(80, 3, 1)[0]), 0xC9);
    EXPECT_EQ(screen_cursor_col(), 1);
    EXPECT_EQ(screen_cursor_row(), 4);
}

TEST(ConAttachScreen, FormattedOutputLandsAtTheCursor) {
    con_clear();
    con_attach_screen();
    con_goto(3, 3);
    out_printf("Handle    : %d\n", 7);
    out_printf("next");
    // Detaches the screen, so that later output does not land on it.
    out_set_sink(nullptr);
    EXPECT_EQ(cells(3, 3, 13), "Handle    : 7");
    EXPECT_EQ(cells(1, 4, 4), "next");
    // The newline moved to column 1 of row 4, and the four letters of "next" lead on to column 5.
    EXPECT_EQ(screen_cursor_col(), 5);
    EXPECT_EQ(screen_cursor_row(), 4);
}

TEST(Cursor, HideSavesTheShapeAndRestorePutsItBack) {
    EXPECT_EQ(saved_cursor, 0x0B0C);  // before any cursor_hide
    cursor_restore();
    EXPECT_EQ(screen_cursor_shape(), 0x0B0C);

    screen_set_cursor_shape(0x0607);
    cursor_hide();
    EXPECT_EQ(saved_cursor, 0x0607);
    EXPECT_EQ(screen_cursor_shape(), 0x2000);
    cursor_restore();
    EXPECT_EQ(screen_cursor_shape(), 0x0607);
    // Puts back the shape and the saved value that the start of this test relies on, as both
    // outlive it.
    screen_set_cursor_shape(0x0B0C);
    saved_cursor = 0x0B0C;
}

}  // namespace
