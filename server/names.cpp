// Station names: reads client.dat into node_table and turns addresses into names.
#include "server/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pc/std_output.h"
#include "proto/station_address.h"

node_entry node_table[MAX_NODES];
uint16_t node_count = 0;

namespace {

constexpr int END = -1;         // end of the file
constexpr char CTRL_Z = 0x1A;   // ends a DOS text file
constexpr int NAME_CHARS = 10;  // characters of a name, without its terminating zero
const char unknown_name[] = "unkown";

// Characters as a DOS program reads a text file: carriage returns dropped, Ctrl-Z ends it.
struct text_reader {
    const char* text;
    std::size_t n;
    std::size_t pos = 0;

    int next() {
        while (pos < n) {
            char c = text[pos++];
            if (c == '\r') continue;
            if (c == CTRL_Z) {
                pos = n;
                return END;
            }
            return static_cast<unsigned char>(c);
        }
        return END;
    }

    // Drops the rest of a line; `c` is the character last read.
    void skip_line(int c) {
        while (c != '\n' && c != END) c = next();
    }
};

bool ends_line(int c) {
    return c == '\n' || c == END;
}

// Reads one line into `e`; false when the line gives no entry (it is used up either way).
bool read_line(text_reader& in, int c, node_entry& e) {
    // An empty line has no station.
    if (c == '\n') return false;

    int pairs[6][2];
    int count = 0;
    int high = c;
    for (;;) {
        int low = in.next();
        // A line that ends inside a pair is too short; never borrow digits from elsewhere.
        if (ends_line(high) || ends_line(low)) {
            in.skip_line(ends_line(high) ? high : low);
            return false;
        }
        pairs[count][0] = high;
        pairs[count][1] = low;
        ++count;
        c = in.next();
        if ((c == ':' || c == '-') && count < 6) {
            high = in.next();
            continue;
        }
        break;
    }
    if (count < 6) {
        in.skip_line(c);
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        e.address[i] = static_cast<uint8_t>(station_digit(static_cast<char>(pairs[i][0])) * 16 +
                                            station_digit(static_cast<char>(pairs[i][1])));
    }

    // `c` is the character after the sixth pair, which is dropped. When it ends the line,
    // the station has an empty name.
    int len = 0;
    if (!ends_line(c)) {
        do c = in.next();
        while (c == ' ');
        while (!ends_line(c) && len < NAME_CHARS) {
            e.name[len++] = static_cast<char>(c);
            c = in.next();
        }
        // A longer name is cut; its tail must not be read as the next station.
        in.skip_line(c);
    }
    e.name[len] = '\0';
    return true;
}

}  // namespace

void names_parse(const char* text, std::size_t n) {
    text_reader in{text, n};
    for (;;) {
        int c = in.next();
        if (c == END) return;
        if (node_count >= MAX_NODES) {
            // Only reached when the table was already full before this file.
            out_printf("Only %d symbolic names allowed.", MAX_NODES);
            return;
        }
        node_entry e{};
        if (!read_line(in, c, e)) continue;
        node_table[node_count] = e;
        ++node_count;
        if (node_count == MAX_NODES) {
            out_printf("Only %d symbolic names allowed.", MAX_NODES);
            return;
        }
    }
}

uint16_t names_load(const char* file_name) {
    std::string text;
    // Only a regular file: a FIFO would block the start-up, a device never end.
    int fd = open(file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (ok && text.size() < NAMES_FILE_MAX) {
        char chunk[4096];
        std::size_t want = std::min(sizeof chunk, NAMES_FILE_MAX - text.size());
        ssize_t got = read(fd, chunk, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    if (fd >= 0) close(fd);
    if (!ok) {
        out_printf("Cannot open file %s", file_name);
        return 0;
    }
    names_parse(text.data(), text.size());
    return 1;
}

const node_entry* names_find(const uint8_t* address) {
    for (uint16_t i = 0; i < node_count; ++i) {
        if (std::memcmp(node_table[i].address, address, 6) == 0) return &node_table[i];
    }
    return nullptr;
}

const char* names_lookup(const uint8_t* address) {
    const node_entry* e = names_find(address);
    return e ? e->name : unknown_name;
}
