// The far heap: a fixed arena from which the buffer pool is filled at start-up.
//
// `pool_fill` takes blocks until the arena is empty, as it took all the memory that
// DOS would give; the arena's size is the number of buffers the program asks for.
#pragma once

#include <cstddef>

// Sizes the arena to hold `blocks` blocks of `block_size` bytes, dropping what it held.
// Without a call the arena holds 64 blocks of 1536 bytes.
void heap_init(std::size_t blocks, std::size_t block_size);

// A block of `bytes` bytes from the arena, or nullptr when it cannot give that much.
void* far_alloc(std::size_t bytes);
