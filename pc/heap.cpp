/*
 * A bump allocator: heap_init sizes one arena and far_alloc cuts consecutive pieces from it,
 * rounded up to 16 bytes, until it runs out. Pieces are not given back singly; another heap_init
 * frees them all.
 */
#include "pc/heap.h"

#include <cstdlib>
#include <memory>

namespace {

constexpr std::size_t ALIGN = 16;  // bytes

std::unique_ptr<unsigned char[]> arena;
std::size_t arena_size = 0;  // bytes
std::size_t arena_used = 0;  // bytes
bool arena_ready = false;

constexpr std::size_t round_up(std::size_t n) {
    return (n + ALIGN - 1) / ALIGN * ALIGN;
}

}  // namespace

void heap_init(std::size_t blocks, std::size_t block_size) {
    arena_size = blocks * round_up(block_size);
    arena.reset(arena_size ? new unsigned char[arena_size] : nullptr);
    arena_used = 0;
    arena_ready = true;
}

void* far_alloc(std::size_t bytes) {
    if (!arena_ready) heap_init(64, 1536);
    std::size_t need = round_up(bytes);
    // arena_used never exceeds arena_size, so this subtraction cannot wrap.
    if (need > arena_size - arena_used) return nullptr;
    void* p = arena.get() + arena_used;
    arena_used += need;
    return p;
}
