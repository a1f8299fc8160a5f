// Cutting a byte stream into length-prefixed frames.
#include "attach/stream_framing.h"

void stream_feed(stream_reader& r, const uint8_t* p, std::size_t n) {
    // Taken bytes are dropped only when they are the larger part, so that a burst of
    // small frames does not move the rest again and again.
    if (r.start > 0 && r.start >= r.buf.size() / 2) {
        r.buf.erase(r.buf.begin(), r.buf.begin() + std::ptrdiff_t(r.start));
        r.start = 0;
    }
    r.buf.insert(r.buf.end(), p, p + n);
}

stream_next stream_take(stream_reader& r, const uint8_t*& frame, std::size_t& n) {
    std::size_t have = r.buf.size() - r.start;
    if (have < STREAM_HEADER) return stream_next::more;
    const uint8_t* h = r.buf.data() + r.start;
    std::size_t len =
        std::size_t(h[0]) << 24 | std::size_t(h[1]) << 16 | std::size_t(h[2]) << 8 | h[3];
    if (len > STREAM_FRAME_MAX) {
        n = len;
        return stream_next::bad_length;
    }
    if (have < STREAM_HEADER + len) return stream_next::more;
    frame = h + STREAM_HEADER;
    n = len;
    r.start += STREAM_HEADER + len;
    return stream_next::frame;
}

void stream_put_length(uint8_t* out, std::size_t n) {
    out[0] = uint8_t(n >> 24);
    out[1] = uint8_t(n >> 16);
    out[2] = uint8_t(n >> 8);
    out[3] = uint8_t(n);
}
