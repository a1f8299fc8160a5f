// libFuzzer target: any client.dat reads without a fault, and the table stays sound.
#include <cstdlib>
#include <cstring>

#include "pc/std_output.h"
#include "server/names.h"

namespace {
void discard(const char*, std::size_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    out_set_sink(discard);
    // The table and its count are globals, so each input must start from a reset state.
    node_count = 0;
    // Nonzero filler makes a missing terminator visible to the memchr check below; zeros would
    // hide it. That check must come before strchr, which needs a terminated name.
    std::memset(node_table, 0x5A, sizeof node_table);
    names_parse(reinterpret_cast<const char*>(data), size);
    if (node_count > MAX_NODES) std::abort();
    for (uint16_t i = 0; i < node_count; ++i) {
        if (std::memchr(node_table[i].name, 0, sizeof node_table[i].name) == nullptr) std::abort();
        if (std::strchr(node_table[i].name, '\n') || std::strchr(node_table[i].name, '\r')) {
            std::abort();
        }
    }
    return 0;
}
