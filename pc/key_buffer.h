// The BIOS keyboard: a type-ahead buffer of key words (scan code in the high byte,
// character in the low byte), filled from an input source and read by the program.
//
// The buffer holds KBD_BUFFER_KEYS keys like the BIOS's; a key typed into a full buffer
// is dropped. The input source (the terminal, platform/terminal.h) registers a pull function
// that moves whatever input is pending into the buffer without waiting, and the fd
// that becomes readable when more comes. Main thread only.
#pragma once

#include <cstdint>

inline constexpr int KBD_BUFFER_KEYS = 15;  // keys

// Appends a key word; false when the buffer is full and the key was dropped.
bool pc_kbd_push(uint16_t key);
// Keyboard status (interrupt 0x16 function 1): true and the first key word, which
// stays in the buffer, when a key waits.
bool pc_kbd_status(uint16_t* key);
// Takes the first key out of the buffer; false when none waits. Does not pull input.
bool pc_kbd_take(uint16_t* key);
void pc_kbd_flush();

// The input source: `pull` moves pending input into the buffer without blocking and
// returns false once the input has ended for good; `fd` is readable when input waits.
// nullptr / -1 removes it.
void pc_kbd_set_source(int fd, bool (*pull)());
// Runs the source's pull, if there is one.
void pc_kbd_pull();
bool pc_kbd_has_source();

// Keyboard read (interrupt 0x16 function 0): takes the first key, waiting for one
// without using the processor. Returns 0 when there is no key and none can come
// (no input source, or its input has ended).
uint16_t pc_kbd_read();
