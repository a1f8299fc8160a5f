// Feeds arbitrary device URIs to the CUPS backend's parser: it must refuse them or give
// a printer name that fits a frame and holds no control byte, and an interface name
// that cannot leave /run/tarvelin.
//
//   cmake -S . -B build-fuzz -DFUZZ=ON -DSANITIZE=ON -DCMAKE_CXX_COMPILER=clang++
//   cmake --build build-fuzz --target backend_uri_fuzz && build-fuzz/bin/backend_uri_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/cups_backend.h"
#include "proto/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    backend_uri u;
    std::string err;
    if (!parse_backend_uri(text, u, err)) {
        if (err.empty()) std::abort();
        return 0;
    }
    if (u.printer.empty() || u.printer.size() + 1 > DATA_MAX) std::abort();
    for (unsigned char c : u.printer)
        if (c < 0x20 || c == 0x7F || c == '/') std::abort();
    if (u.interface.find('/') != std::string::npos || u.interface == "." || u.interface == "..")
        std::abort();
    if (u.vector && (*u.vector < 0x60 || *u.vector > 0x7F)) std::abort();
    return 0;
}
