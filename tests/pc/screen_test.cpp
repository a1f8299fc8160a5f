// The text screen: teletype controls, wrapping and scrolling, cursor bounds.
#include "pc/screen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Writes through the screen functions and reads the result back from screen_memory, where each
// cell is a character byte followed by an attribute byte, row after row. Columns and rows count
// from 1, so column 2 of row 1 is at byte (0 + 2 - 1) * 2 = 2. Screen, cursor and generation are
// shared by the tests, so those that read cells clear the screen first.
uint8_t cell(int col, int row) {
    return screen_memory[((row - 1) * SCREEN_COLS + col - 1) * 2];
}

std::string text(int col, int row, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(cell(col + i, row));
    return s;
}

TEST(Screen, ClearBlanksEveryCellAndHomesTheCursor) {
    screen_set_cursor(40, 12);
    screen_teletype('x');
    screen_clear();
    for (int i = 0; i < SCREEN_ROWS * SCREEN_COLS; ++i) {
        ASSERT_EQ(screen_memory[2 * i], ' ') << i;
        ASSERT_EQ(screen_memory[2 * i + 1], SCREEN_ATTR) << i;
    }
    EXPECT_EQ(screen_cursor_col(), 1);
    EXPECT_EQ(screen_cursor_row(), 1);
}

TEST(Screen, TeletypeControls) {
    screen_clear();
    screen_set_cursor(10, 5);
    for (uint8_t c : {uint8_t{'a'}, uint8_t{'b'}, uint8_t{7}, uint8_t{8}, uint8_t{'c'}, uint8_t{13},
                      uint8_t{'d'}, uint8_t{10}, uint8_t{'e'}})
        screen_teletype(c);
    // From column 10: a and b land in 10 and 11, 7 prints nothing, 8 steps back to 11 and c
    // replaces b. 13 goes to column 1 for d, and 10 moves down but keeps column 2, where e lands.
    EXPECT_EQ(text(1, 5, 12), "d        ac ");
    EXPECT_EQ(cell(2, 6), 'e');
    EXPECT_EQ(screen_cursor_col(), 3);
    EXPECT_EQ(screen_cursor_row(), 6);
}

TEST(Screen, ControlBytesOtherThanTheFourAreStored) {
    screen_clear();
    for (uint8_t c : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x1B}, uint8_t{0x7F}})
        screen_teletype(c);
    EXPECT_EQ(cell(1, 1), 0x00);
    EXPECT_EQ(cell(2, 1), 0x01);
    EXPECT_EQ(cell(3, 1), 0x1B);
    EXPECT_EQ(cell(4, 1), 0x7F);
}

TEST(Screen, WritingTheLastCellScrollsUp) {
    screen_clear();
    screen_set_cursor(1, 1);
    screen_teletype('T');
    screen_set_cursor(1, 25);
    screen_teletype('B');
    screen_set_cursor(80, 25);
    screen_teletype('Z');
    // The scroll comes with the write to column 80 itself, not with the next character, so B and Z
    // are already on row 24.
    EXPECT_EQ(cell(1, 1), ' ') << "row 1 scrolled away";
    EXPECT_EQ(cell(1, 24), 'B');
    EXPECT_EQ(cell(80, 24), 'Z');
    EXPECT_EQ(text(1, 25, 80), std::string(80, ' '));
    EXPECT_EQ(screen_cursor_col(), 1);
    EXPECT_EQ(screen_cursor_row(), 25);
}

TEST(Screen, TextNewlineIsCarriageReturnAndLineFeed) {
    screen_clear();
    screen_set_cursor(5, 3);
    const char* t = "ab\ncd";
    screen_write_text(t, std::strlen(t));
    EXPECT_EQ(text(5, 3, 2), "ab");
    EXPECT_EQ(text(1, 4, 2), "cd");
}

TEST(Screen, CursorIsKeptOnTheScreen) {
    struct {
        int col, row, want_col, want_row;
    } cases[] = {{0, 0, 1, 1}, {81, 26, 80, 25}, {-5, 30, 1, 25}, {40, 12, 40, 12}};
    // Each axis is limited by itself: (-5, 30) becomes (1, 25).
    for (const auto& c : cases) {
        screen_set_cursor(c.col, c.row);
        EXPECT_EQ(screen_cursor_col(), c.want_col);
        EXPECT_EQ(screen_cursor_row(), c.want_row);
    }
}

TEST(Screen, GenerationMovesWithEveryChange) {
    uint32_t g = screen_generation();
    screen_teletype('q');
    // Only a difference counts, not the size of the step.
    EXPECT_NE(screen_generation(), g);
    g = screen_generation();
    screen_set_cursor_shape(0x2000);
    EXPECT_NE(screen_generation(), g);
    screen_set_cursor_shape(0x0B0C);
}

TEST(Screen, VideoSegments) {
    EXPECT_EQ(pc_video_segment(0xB800), screen_memory);
    EXPECT_NE(pc_video_segment(0xB000), nullptr);
    EXPECT_NE(pc_video_segment(0xB000), screen_memory);
    EXPECT_EQ(pc_video_segment(0x1234), nullptr);
}

}  // namespace
