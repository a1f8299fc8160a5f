// The 80 x 25 text screen, laid out as PC colour text memory.
//
// Each cell is two bytes, the code page 437 character and its display attribute,
// row after row from the top left. The console operations and the BIOS teletype
// write here; the terminal renderer shows it; a screen copy for a remote viewer is
// read back from it. Columns and rows are 1-based, as the console library counts.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int SCREEN_COLS = 80;
inline constexpr int SCREEN_ROWS = 25;
inline constexpr uint8_t SCREEN_ATTR = 0x07;  // light grey on black

extern uint8_t screen_memory[SCREEN_ROWS * SCREEN_COLS * 2];

// Blanks every cell and puts the cursor at column 1 of row 1.
void screen_clear();
// Moves the cursor; values outside the screen are brought to its edge.
void screen_set_cursor(int col, int row);
int screen_cursor_col();
int screen_cursor_row();

// BIOS teletype output of one character: BEL is ignored, BS moves back, CR goes to
// column 1, LF to the next row; any other byte is stored and the cursor moves on,
// wrapping at column 80 and scrolling the screen up at the bottom.
void screen_teletype(uint8_t c);
// Text output as the standard output stream gives it: "\n" is a CR and a LF.
void screen_write_text(const char* text, std::size_t n);

// The cursor shape word as the BIOS keeps it (0x2000: hidden); 0x0B0C at start.
void screen_set_cursor_shape(uint16_t shape);
uint16_t screen_cursor_shape();

// Changes with every write to the screen, so a renderer knows when to look again.
uint32_t screen_generation();

// The text video memory at a segment: 0xB800 is this screen; 0xB000, the monochrome
// adapter's segment, is memory that no screen shows.
uint8_t* pc_video_segment(uint16_t segment);
