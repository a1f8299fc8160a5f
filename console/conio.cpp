// Console output on the 80 x 25 screen: clear, cursor, teletype, numbers, cursor shape.
#include "console/conio.h"

#include "pc/screen.h"
#include "pc/std_output.h"

uint16_t saved_cursor = 0x0B0C;

namespace {
constexpr uint16_t CURSOR_OFF = 0x2000;  // start line with bit 5 set: no cursor
}

void con_attach_screen() {
    out_set_sink(screen_write_text);
}

void con_clear() {
    screen_clear();
}

void con_goto(int col, int row) {
    screen_set_cursor(col, row);
}

void con_putc(char c) {
    screen_teletype(static_cast<uint8_t>(c));
}

void con_put3(uint16_t value) {
    if (value > 999) {
        // Wider than the field: say so rather than show a wrong number.
        con_putc('*');
        con_putc('*');
        con_putc('*');
        return;
    }
    uint16_t units = value % 10;
    value /= 10;
    uint16_t tens = value % 10;
    uint16_t hundreds = value / 10;
    char h = hundreds == 0 ? ' ' : static_cast<char>('0' + hundreds);
    char t = h == ' ' && tens == 0 ? ' ' : static_cast<char>('0' + tens);
    con_putc(h);
    con_putc(t);
    con_putc(static_cast<char>('0' + units));
}

void cursor_hide() {
    saved_cursor = screen_cursor_shape();
    screen_set_cursor_shape(CURSOR_OFF);
}

void cursor_restore() {
    screen_set_cursor_shape(saved_cursor);
}
