// The type-ahead ring and its input source.
#include "pc/key_buffer.h"

#include <poll.h>

#include <cerrno>

namespace {

constexpr int RING_SLOTS = KBD_BUFFER_KEYS + 1;  // one slot stays empty, as in the BIOS

uint16_t ring[RING_SLOTS];
int head = 0;  // next key to read
int tail = 0;  // next free slot

int source_fd = -1;
bool (*source_pull)() = nullptr;

}  // namespace

bool pc_kbd_push(uint16_t key) {
    int next = (tail + 1) % RING_SLOTS;
    // Full when the slot after tail is head: letting tail catch up would make a full ring look
    // empty.
    if (next == head) return false;
    ring[tail] = key;
    tail = next;
    return true;
}

bool pc_kbd_status(uint16_t* key) {
    if (head == tail) return false;
    *key = ring[head];
    return true;
}

bool pc_kbd_take(uint16_t* key) {
    if (head == tail) return false;
    *key = ring[head];
    head = (head + 1) % RING_SLOTS;
    return true;
}

void pc_kbd_flush() {
    head = tail = 0;
}

void pc_kbd_set_source(int fd, bool (*pull)()) {
    source_fd = pull ? fd : -1;
    source_pull = pull;
}

void pc_kbd_pull() {
    // Once the input has ended the source is removed, so pc_kbd_read returns 0 on an empty ring
    // instead of waiting.
    if (source_pull && !source_pull()) pc_kbd_set_source(-1, nullptr);
}

bool pc_kbd_has_source() {
    return source_pull != nullptr;
}

uint16_t pc_kbd_read() {
    for (;;) {
        pc_kbd_pull();
        uint16_t key;
        // Tried before the source check, so keys pulled just before the input ended are still
        // delivered.
        if (pc_kbd_take(&key)) return key;
        if (!source_pull || source_fd < 0) return 0;
        pollfd p{source_fd, POLLIN, 0};
        // Waits without a time limit; a signal (EINTR) just leads to another pull.
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return 0;
    }
}
