// A known screen in the real terminal, for the tmux test: a box, control bytes in
// cells, and the key words of the last keys typed on row 3. h hides the cursor; q ends
// it through terminal_stop, x through a bare exit().
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/key_buffer.h"
#include "pc/screen.h"
#include "platform/attention.h"
#include "platform/sleep.h"
#include "platform/terminal.h"

namespace {

void put(int col, int row, uint8_t c) {
    screen_set_cursor(col, row);
    screen_teletype(c);
}

void text(int col, int row, const char* s) {
    screen_set_cursor(col, row);
    screen_write_text(s, std::strlen(s));
}

void draw() {
    screen_clear();
    put(1, 1, 0xC9);
    for (int c = 2; c < 80; ++c) put(c, 1, 0xCD);
    put(80, 1, 0xBB);
    text(24, 1, " TARVELIN terminal test ");
    put(1, 2, 0xBA);
    const uint8_t controls[] = {0x01, 0x0D, 0x7F, 0x1B, 0x07, 0x0A, 0x08, 0x00, 0xB0, 0xDB};
    for (int i = 0; i < 10; ++i) {
        // Stored straight into the cell: the teletype would act on some of them.
        screen_memory[(1 * SCREEN_COLS + 2 + i) * 2] = controls[i];
    }
    put(80, 2, 0xBA);
    put(1, 25, 0xC0);
    for (int c = 2; c < 80; ++c) put(c, 25, 0xC4);
    screen_memory[(24 * SCREEN_COLS + 79) * 2] = 0xD9;  // the last cell, without scrolling
    text(3, 3, "keys:");
    screen_set_cursor(1, 4);
}

}  // namespace

int main() {
    draw();
    if (!terminal_start(false)) {
        std::fprintf(stderr, "terminal_demo: no terminal\n");
        return 2;
    }
    int col = 9;
    for (;;) {
        sleep_wait(50);
        pc_kbd_pull();
        uint16_t key;
        while (pc_kbd_take(&key)) {
            if (key == 0x1071) {  // q
                terminal_stop();
                return 0;
            }
            if (key == 0x2D78) std::exit(3);  // x
            if (key == 0x2368) {              // h: the cursor off, as cursor_hide does
                screen_set_cursor_shape(0x2000);
                continue;
            }
            char word[8];
            std::snprintf(word, sizeof word, "%04X ", key);
            if (col > 70) col = 9;
            text(col, 3, word);
            col += 5;
        }
        terminal_present();
    }
}
