// The keyboard check and read over the BIOS type-ahead buffer.
#include "console/keyboard.h"

#include "pc/keyboard.h"
#include "platform/terminal.h"

uint16_t kbd_peek() {
    pc_kbd_pull();
    // kbd_peek runs once per pass of the main loop and in every wait for a key, so the
    // screen is brought up to date here.
    terminal_present();
    uint16_t key;
    while (pc_kbd_status(&key)) {
        if (key != 0) return key;
        pc_kbd_take(&key);  // a 0 entry (Ctrl-Break) counts as no key
    }
    return 0;
}

uint16_t kbd_read() {
    for (;;) {
        uint16_t key;
        if (!pc_kbd_status(&key)) terminal_present();  // about to wait: show the screen
        key = pc_kbd_read();
        if (key != 0) return key;
        // A 0 entry is no key: wait on for a real one, unless none can come.
        if (!pc_kbd_status(&key) && !pc_kbd_has_source()) return 0;
    }
}
