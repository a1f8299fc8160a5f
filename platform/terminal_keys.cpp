// Key decoding: ncurses key codes and characters to BIOS key words; extra sequences.
#include "platform/terminal_keys.h"

#include <curses.h>

#include <string>
#include <vector>

#include "pc/cp437.h"

namespace {

// US-layout scan codes of the printable ASCII characters, from 0x20.
constexpr uint8_t SCAN[95] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,
};

// The character must fit in eight bits, since a larger value would spill into the scan code byte.
constexpr uint16_t word(int scan, int ch) {
    return static_cast<uint16_t>(scan << 8 | ch);
}

// Scan codes of F1..F12 per modifier group: plain, Shift, Ctrl, Alt.
constexpr uint8_t F1_TO_F10[4] = {0x3B, 0x54, 0x5E, 0x68};
// F11 and F12 need their own bases because their codes do not follow on from F10: plain F10 is
// 0x44, plain F11 is 0x85.
constexpr uint8_t F11_F12[4] = {0x85, 0x87, 0x89, 0x8B};

// The values index both tables above, so their order must match the order of the entries there.
enum { PLAIN, SHIFT, CTRL, ALT };

uint16_t function_key(int group, int k) {
    return k <= 10 ? word(F1_TO_F10[group] + k - 1, 0) : word(F11_F12[group] + k - 11, 0);
}

// xterm's numbering: 12 keys per modifier set.
uint16_t from_fkey(int n, bool alt) {
    if (n < 1 || n > 63) return 0;
    // The BIOS words have no separate group for Ctrl-Shift or Alt-Shift, so these fold into Ctrl
    // and Alt.
    static constexpr int GROUP[6] = {PLAIN, SHIFT, CTRL, CTRL, ALT, ALT};
    int group = alt ? ALT : GROUP[(n - 1) / 12];
    return function_key(group, (n - 1) % 12 + 1);
}

std::vector<extra_key> build_extra_keys() {
    // The xterm CSI numbers of F1..F12.
    static constexpr int CSI[12] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
    // xterm modifier parameter 2..8 -> the first KEY_F number of its set of 12.
    static constexpr int MOD_BASE[9] = {0, 0, 12, 48, 48, 24, 36, 24, 36};
    // Static because the returned keys point into these strings. A second run would append here
    // and could move the strings under the first list's pointers, so the list must be built only
    // once.
    static std::vector<std::string> texts;
    std::vector<extra_key> keys;
    auto add = [&](std::string seq, int fkey) {
        texts.push_back(std::move(seq));
        // Both vectors grow together, so keys[i] belongs to texts[i]; the pointer stays null until
        // the loop at the end fills it in.
        keys.push_back({nullptr, fkey});
    };
    for (int k = 1; k <= 12; ++k) add("\033[" + std::to_string(CSI[k - 1]) + "~", k);
    for (int k = 1; k <= 4; ++k) add(std::string("\033O") + char('P' + k - 1), k);
    for (int k = 1; k <= 5; ++k) add(std::string("\033[[") + char('A' + k - 1), k);
    // VT220 F13..F20, also the Linux console's shifted keys.
    static constexpr int VT_F13[8] = {25, 26, 28, 29, 31, 32, 33, 34};
    for (int i = 0; i < 8; ++i) add("\033[" + std::to_string(VT_F13[i]) + "~", 13 + i);
    for (int m = 2; m <= 8; ++m) {
        std::string mod = std::to_string(m);
        for (int k = 1; k <= 12; ++k) {
            // For "\033[15;5~", m is 5 and k is 5, giving 24 + 5 = 29, which from_fkey turns into
            // Ctrl-F5. The highest result is 60, within the 63 that from_fkey accepts.
            int fkey = MOD_BASE[m] + k;
            if (k <= 4) {
                add("\033[1;" + mod + char('P' + k - 1), fkey);
                add("\033O" + mod + char('P' + k - 1), fkey);
            } else {
                add("\033[" + std::to_string(CSI[k - 1]) + ";" + mod + "~", fkey);
            }
        }
    }
    // rxvt's modifier forms: $ Shift, ^ Ctrl, @ Ctrl-Shift.
    for (int k = 1; k <= 12; ++k) {
        std::string csi = "\033[" + std::to_string(CSI[k - 1]);
        add(csi + "$", 12 + k);
        add(csi + "^", 24 + k);
        add(csi + "@", 36 + k);
    }
    // Only now: the texts no longer move.
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i].sequence = texts[i].c_str();
    return keys;
}

}  // namespace

uint16_t bios_key_from_char(char32_t ch) {
    switch (ch) {
        case 0x00:
            return word(0x03, 0x00);  // Ctrl-@
        case 0x08:
        case 0x7F:
            return word(0x0E, 0x08);  // the Backspace key sends either
        case 0x09:
            return word(0x0F, 0x09);
        case 0x0A:
            return word(0x1C, 0x0A);  // Ctrl-Enter
        case 0x0D:
            return word(0x1C, 0x0D);
        case 0x1B:
            return word(0x01, 0x1B);
        case 0x1C:
            return word(0x2B, 0x1C);
        case 0x1D:
            return word(0x1B, 0x1D);
        case 0x1E:
            return word(0x07, 0x1E);
        case 0x1F:
            return word(0x0C, 0x1F);
    }
    // Ctrl-C is 0x03 and takes the scan code of 'c', giving 0x2E03. Ctrl-H, I, J and M never get
    // here: the switch has already taken them as Backspace, Tab, Ctrl-Enter and Enter.
    if (ch < 0x1B) return word(SCAN['a' - 0x20 + ch - 1], static_cast<int>(ch));  // Ctrl-letter
    if (ch < 0x7F) return word(SCAN[ch - 0x20], static_cast<int>(ch));
    int c = cp437_from_glyph(ch);
    return c < 0 ? 0 : word(0, c);  // as typed with Alt and the keypad
}

// The character byte is 0 throughout, so Alt-y and Alt-Y both give 0x1500. Digits, minus and
// equals have codes of their own: Alt-3 is 0x78 + 2, word 0x7A00.
uint16_t bios_key_alt_char(char32_t ch) {
    if (ch >= '1' && ch <= '9') return word(0x78 + static_cast<int>(ch - '1'), 0);
    if (ch == '0') return word(0x81, 0);
    if (ch == '-') return word(0x82, 0);
    if (ch == '=') return word(0x83, 0);
    if (ch > 0x20 && ch < 0x7F) return word(SCAN[ch - 0x20], 0);
    return 0;
}

uint16_t bios_key_from_curses(int keycode) {
    if (keycode >= KEY_F(1) && keycode <= KEY_F(63)) return from_fkey(keycode - KEY_F0, false);
    switch (keycode) {
        case KEY_UP:
            return word(0x48, 0);
        case KEY_DOWN:
            return word(0x50, 0);
        case KEY_LEFT:
            return word(0x4B, 0);
        case KEY_RIGHT:
            return word(0x4D, 0);
        case KEY_HOME:
            return word(0x47, 0);
        case KEY_END:
            return word(0x4F, 0);
        case KEY_PPAGE:
            return word(0x49, 0);
        case KEY_NPAGE:
            return word(0x51, 0);
        case KEY_IC:
            return word(0x52, 0);
        case KEY_DC:
            return word(0x53, 0);
        case KEY_BACKSPACE:
            // The same word as the characters 0x08 and 0x7F give, so it does not matter which way
            // the terminal reports Backspace.
            return word(0x0E, 0x08);
        case KEY_ENTER:
            return word(0x1C, 0x0D);
        case KEY_BTAB:
            // Shift-Tab shares Tab's scan code; only the zero character tells it from 0x0F09.
            return word(0x0F, 0x00);
    }
    return 0;
}

uint16_t bios_key_alt_curses(int keycode) {
    if (keycode >= KEY_F(1) && keycode <= KEY_F(63)) return from_fkey(keycode - KEY_F0, true);
    return 0;
}

const extra_key* terminal_extra_keys(int* count) {
    // Built on the first call and kept until the program exits, so the returned pointer and its
    // sequences stay valid.
    static const std::vector<extra_key> keys = build_extra_keys();
    *count = static_cast<int>(keys.size());
    return keys.data();
}

void terminal_define_keys() {
    int count;
    const extra_key* keys = terminal_extra_keys(&count);
    for (int i = 0; i < count; ++i) {
        // The terminal's own description wins where it already says what a sequence is.
        if (key_defined(keys[i].sequence) == 0) define_key(keys[i].sequence, KEY_F(keys[i].fkey));
    }
}
