// The vector table: 256 atomically replaced handler pointers.
#include "pc/vectors.h"

#include <atomic>

namespace {

struct vector_table {
    std::atomic<pc_handler> entry[256];
    vector_table() {
        for (auto& e : entry) e.store(pc_default_handler);
    }
};

vector_table& table() {
    // Built on first use, so even a static initializer elsewhere finds the table filled.
    static vector_table t;
    return t;
}

}  // namespace

void pc_default_handler() {}

pc_handler pc_get_vector(uint8_t vector) {
    return table().entry[vector].load();
}

void pc_set_vector(uint8_t vector, pc_handler handler) {
    // A null handler is never stored, which is why pc_raise can call what it loads without a
    // check.
    table().entry[vector].store(handler ? handler : pc_default_handler);
}

void pc_raise(uint8_t vector) {
    table().entry[vector].load()();
}
