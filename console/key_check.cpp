// The keyboard check and read over the BIOS type-ahead buffer.
#include "console/key_check.h"

#include "pc/key_buffer.h"

uint16_t kbd_peek() {
    pc_kbd_pull();
    uint16_t key;
    while (pc_kbd_status(&key)) {
        if (key != 0) return key;
        pc_kbd_take(&key);  // a 0 entry (Ctrl-Break) counts as no key
    }
    return 0;
}

uint16_t kbd_read() {
    for (;;) {
        uint16_t key = pc_kbd_read();
        if (key != 0) return key;
        // A 0 entry is no key: wait on for a real one, unless none can come.
        if (!pc_kbd_status(&key) && !pc_kbd_has_source()) return 0;
    }
}
