// Feeds arbitrary files to the spool's loader and reader, as a previous run or a damaged
// disk may leave them: the loader keeps only whole, checked records, and reading back
// from the first byte the file still holds gives exactly the data it counted.
//
//   cmake -S . -B build-fuzz -DFUZZ=ON -DSANITIZE=ON -DCMAKE_CXX_COMPILER=clang++
//   cmake --build build-fuzz --target spool_load_fuzz && build-fuzz/bin/spool_load_fuzz
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "spool/spool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static std::string path = [] {
        char t[] = "/tmp/tv-spool-fuzz-XXXXXX";
        if (!mkdtemp(t)) std::abort();
        return std::string(t) + "/lpt1-0000000001.job";
    }();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    close(fd);
    spool_job j;
    if (spool_load(path, j).empty()) {
        // Only what the printer took is ever given back.
        const uint64_t first = spool_first(j);
        if (j.mark > j.data || first > j.mark || j.file_size > size) std::abort();
        spool_cursor c;
        uint8_t buf[4096];
        uint64_t got = first;
        std::string err;
        for (;;) {
            long n = spool_read(j, c, got, buf, sizeof buf, err);
            if (n < 0) std::abort();  // the loader checked every record
            if (n == 0) break;
            got += static_cast<uint64_t>(n);
        }
        if (got != j.data) std::abort();
    }
    spool_close(j);
    return 0;
}
