// The 80 x 25 code page 437 screen: cells, cursor, teletype and cursor shape.
#include "pc/screen.h"

#include <cstring>

// Row by row, two bytes a cell: character, then attribute.
uint8_t screen_memory[SCREEN_ROWS * SCREEN_COLS * 2];

namespace {

int cursor_col = 1;
int cursor_row = 1;
uint16_t cursor_shape = 0x0B0C;
// Goes up with each change made through the functions here; bytes stored directly through
// pc_video_segment do not move it.
uint32_t generation = 0;
uint8_t mono_memory[SCREEN_ROWS * SCREEN_COLS * 2];

void blank_row(int row) {
    uint8_t* cell = screen_memory + (row - 1) * SCREEN_COLS * 2;
    for (int c = 0; c < SCREEN_COLS; ++c) {
        cell[2 * c] = ' ';
        cell[2 * c + 1] = SCREEN_ATTR;
    }
}

void scroll_up() {
    // Source and destination overlap, hence memmove.
    std::memmove(screen_memory, screen_memory + SCREEN_COLS * 2,
                 (SCREEN_ROWS - 1) * SCREEN_COLS * 2);
    blank_row(SCREEN_ROWS);
}

void line_feed() {
    if (cursor_row == SCREEN_ROWS)
        scroll_up();
    else
        ++cursor_row;
}

// Blanks the screen during static initialization, so it starts as spaces with SCREEN_ATTR rather
// than zero bytes.
struct screen_init {
    screen_init() {
        for (int r = 1; r <= SCREEN_ROWS; ++r) blank_row(r);
    }
} init_once;

}  // namespace

void screen_clear() {
    for (int r = 1; r <= SCREEN_ROWS; ++r) blank_row(r);
    cursor_col = cursor_row = 1;
    ++generation;
}

void screen_set_cursor(int col, int row) {
    cursor_col = col < 1 ? 1 : col > SCREEN_COLS ? SCREEN_COLS : col;
    cursor_row = row < 1 ? 1 : row > SCREEN_ROWS ? SCREEN_ROWS : row;
    ++generation;
}

int screen_cursor_col() {
    return cursor_col;
}
int screen_cursor_row() {
    return cursor_row;
}

void screen_teletype(uint8_t c) {
    switch (c) {
        case 7:
            // The bell changes nothing on the screen, so it skips the generation count.
            return;
        case 8:
            // Backspace only moves the cursor: the character stays, and column 1 is the limit.
            if (cursor_col > 1) --cursor_col;
            break;
        case 13:
            cursor_col = 1;
            break;
        case 10:
            line_feed();
            break;
        default: {
            // Cursor positions count from 1: row 2, column 3 is cell 82, byte 164.
            uint8_t* cell = screen_memory + ((cursor_row - 1) * SCREEN_COLS + cursor_col - 1) * 2;
            cell[0] = c;
            cell[1] = SCREEN_ATTR;
            // Wraps at once, so a character in the bottom right cell scrolls the screen.
            if (++cursor_col > SCREEN_COLS) {
                cursor_col = 1;
                line_feed();
            }
        }
    }
    ++generation;
}

void screen_write_text(const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        // A line feed alone keeps the column, so the return goes first.
        if (c == '\n') screen_teletype('\r');
        screen_teletype(c);
    }
}

void screen_set_cursor_shape(uint16_t shape) {
    cursor_shape = shape;
    ++generation;
}

uint16_t screen_cursor_shape() {
    return cursor_shape;
}

uint32_t screen_generation() {
    return generation;
}

uint8_t* pc_video_segment(uint16_t segment) {
    // Gives the live cells, not a copy; text at 0xB000 stays apart from the teletype's screen.
    return segment == 0xB800 ? screen_memory : segment == 0xB000 ? mono_memory : nullptr;
}
