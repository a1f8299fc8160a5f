// The bytes of a print job: the named files one after another, "-" standing for
// standard input. Every file is opened before the job starts, so a missing or
// unreadable one stops it before anything is sent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class print_source {
  public:
    virtual ~print_source() = default;
    // Fills `buf` with up to `cap` bytes, fewer only at the end of the last file or when
    // SIGINT came: the count, 0 at the end, -1 on a read error (with `err`).
    virtual ssize_t fill(uint8_t* buf, std::size_t cap, std::string& err) = 0;
    // Bytes in all, or -1 when unknown (standard input, a pipe).
    virtual long long total() const = 0;
    // Whether no byte at all is left, found by reading ahead (so it may wait for the
    // first byte of standard input). False with `err` on a read error.
    virtual bool look_ahead(bool& empty, std::string& err) {
        (void)err;
        empty = false;
        return true;
    }
};

// nullptr with `err` ("open NAME: reason") when a file cannot be opened or is a folder.
std::unique_ptr<print_source> open_print_files(const std::vector<std::string>& files,
                                               std::string& err);
