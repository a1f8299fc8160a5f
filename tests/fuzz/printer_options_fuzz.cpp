// Feeds arbitrary device texts to the printer options parser: it must return an error
// or options within their bounds, and never crash.
//
//   cmake -S . -B build-fuzz -DFUZZ=ON -DSANITIZE=ON -DCMAKE_CXX_COMPILER=clang++
//   cmake --build build-fuzz --target printer_options_fuzz && build-fuzz/bin/printer_options_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "printers/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    printer_options o;
    std::string base;
    std::string err = printer_split_options(text, base, o);
    if (err.empty()) {
        if (o.idle_s < 1 || o.idle_s > IDLE_MAX_S) std::abort();
        if (base.size() > text.size() || text.compare(0, base.size(), base) != 0) std::abort();
        if (!o.format.empty() && o.format.find('/') == std::string::npos) std::abort();
    }
    for (char c : err) {
        if (static_cast<unsigned char>(c) < 0x20) std::abort();  // control bytes shown raw
    }
    return 0;
}
