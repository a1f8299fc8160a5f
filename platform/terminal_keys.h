// How typed keys become BIOS key words (scan code << 8 | character, US layout).
//
// ncurses decodes the terminal's escape sequences (keypad mode) into its key codes;
// these functions turn its results into the words the BIOS keyboard gives: F1..F10
// 0x3B00..0x4400, Shift-F1..F10 0x5400..0x5D00, Ctrl 0x5E00..0x6700, Alt 0x6800..0x7100,
// F11/F12 0x8500/0x8600, y 0x1579, Y 0x1559, Enter 0x1C0D, Esc 0x011B. A function key
// with a modifier never gives a plain F1..F10 word. 0 means "no key": nothing the
// PC keyboard could have typed.
#pragma once

#include <cstdint>

// A typed character (a Unicode code point; control characters included).
uint16_t bios_key_from_char(char32_t ch);
// A character typed with Alt (the terminal sent ESC before it).
uint16_t bios_key_alt_char(char32_t ch);
// An ncurses key code (KEY_F(n), KEY_UP, ...).
uint16_t bios_key_from_curses(int keycode);
// The same key code pressed with Alt (ESC before a function key's sequence).
uint16_t bios_key_alt_curses(int keycode);

// Teaches ncurses the function key sequences of xterm, the Linux console, screen/tmux,
// rxvt and VT220-style terminals that the current terminfo entry lacks, modifier forms
// ("\033[1;2P", "\033[15;5~") included. Call after the terminal is set up.
void terminal_define_keys();

// One sequence that terminal_define_keys teaches, with the function key number ncurses
// reports for it (KEY_F(n): 13..24 Shift, 25..36 Ctrl, 37..48 Ctrl-Shift, 49..60 Alt,
// 61..63 Alt-Shift, as xterm's terminfo numbers them).
struct extra_key {
    const char* sequence;
    int fkey;
};
// The whole list; `count` gets its length.
const extra_key* terminal_extra_keys(int* count);
