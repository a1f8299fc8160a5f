// Station names from the file client.dat.
//
// Each line: a station address (six hex pairs joined by ":" or "-"), one character that
// is dropped (a blank or a tab), any number of blanks, and a name of up to 10
// characters. At most MAX_NODES stations; names_lookup gives "unkown" for the rest.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t MAX_NODES = 20;
inline constexpr std::size_t NAMES_FILE_MAX = 1 << 20;  // bytes of the file that are read

struct node_entry {
    uint8_t address[6];
    char name[11];
};

extern node_entry node_table[MAX_NODES];
extern uint16_t node_count;

// Reads the file behind the entries already there; 1 when it could be opened. Only a
// regular file is read, without blocking, and only its first NAMES_FILE_MAX bytes;
// anything else (a FIFO, a device, a directory) cannot be opened.
uint16_t names_load(const char* file_name);
// The same from text already in memory (the file's bytes as read).
void names_parse(const char* text, std::size_t n);
const char* names_lookup(const uint8_t* address);
// The station's entry, or nullptr when client.dat does not name it.
const node_entry* names_find(const uint8_t* address);
