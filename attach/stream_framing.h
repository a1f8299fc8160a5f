// The framing of QEMU's stream network backend, which dosemu2 speaks too: each frame
// preceded by its length as 4 bytes, big-endian. A byte stream goes in, whole frames
// come out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::size_t STREAM_HEADER = 4;         // bytes of the length
inline constexpr std::size_t STREAM_FRAME_MAX = 65535;  // longest frame a peer may announce

struct stream_reader {
    std::vector<uint8_t> buf;
    std::size_t start = 0;  // first byte not yet taken
};

enum class stream_next { frame, more, bad_length };

void stream_feed(stream_reader& r, const uint8_t* p, std::size_t n);

// The next whole frame: `frame` and `n` point into the reader's buffer until the next
// feed. bad_length (with the announced length in `n`) when the peer announced more than
// STREAM_FRAME_MAX; the reader is of no further use then.
stream_next stream_take(stream_reader& r, const uint8_t*& frame, std::size_t& n);

void stream_put_length(uint8_t* out, std::size_t n);
