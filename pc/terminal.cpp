// The terminal renderer and key input (ncursesw).
#include "pc/terminal.h"

namespace {
bool active = false;
}

bool terminal_start(bool) {
    return false;
}
bool terminal_start_on(int, int, const char*) {
    return false;
}
void terminal_present() {}
void terminal_stop() {
    active = false;
}
bool terminal_active() {
    return active;
}
