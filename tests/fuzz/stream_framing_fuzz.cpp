// The stream framing on arbitrary bytes in arbitrary pieces: frames never reach past
// what was fed, and a bad length stops the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "attach/stream_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::size_t piece = 1 + data[0] % 64;
    data++;
    size--;
    stream_reader r;
    std::size_t fed = 0, taken = 0;
    for (std::size_t at = 0; at < size; at += piece) {
        std::size_t n = size - at < piece ? size - at : piece;
        stream_feed(r, data + at, n);
        fed += n;
        for (;;) {
            const uint8_t* f = nullptr;
            std::size_t len = 0;
            stream_next s = stream_take(r, f, len);
            if (s == stream_next::more) break;
            if (s == stream_next::bad_length) {
                if (len <= STREAM_FRAME_MAX) std::abort();
                return 0;
            }
            taken += STREAM_HEADER + len;
            if (taken > fed || len > STREAM_FRAME_MAX) std::abort();
            if (f < r.buf.data() || f + len > r.buf.data() + r.buf.size()) std::abort();
        }
    }
    return 0;
}
