// Console output: the text console operations the server's screen code uses, and the
// BIOS-level character, number and cursor services.
//
// Columns 1..80 and rows 1..25 from the top left. Formatted output at the cursor is
// out_printf (pc/std_output.h) once con_attach_screen has pointed the standard output stream
// at the screen; "\n" then moves to column 1 of the next row.
#pragma once

#include <cstdint>

// Points the standard output stream at the screen's cursor (the server's console).
void con_attach_screen();

void con_clear();
void con_goto(int col, int row);
// BIOS teletype output of one character at the cursor.
void con_putc(char c);
// Three characters for any 16-bit value: 0..999 right-aligned with leading blanks
// ("  0", " 42", "105"); a value above 999 is written "***".
void con_put3(uint16_t value);

// The cursor shape that cursor_hide found (BIOS CX form); 0x0B0C until it runs.
extern uint16_t saved_cursor;
// Saves the cursor shape and switches the cursor off (shape 0x2000).
void cursor_hide();
// Sets the cursor shape back to saved_cursor.
void cursor_restore();
