// The printer-language interpreter on any bytes: the first byte picks the emulation and
// the carriage, the rest is the job, fed in pieces whose sizes the input also decides.
// Every mark must lie on the page's line and every page stay within its bounds; the
// language detection must decide once it has its bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "render/detect.h"
#include "render/interpreter.h"

namespace {

struct checking_sink final : render_sink {
    int64_t width;
    int glyphs = 0;
    std::size_t dot_bytes = 0;
    void glyph(const render_glyph& g) override {
        if (g.x < 0 || g.x + g.advance > width || g.y < 0 || g.advance <= 0) std::abort();
        if (++glyphs > PAGE_GLYPHS) std::abort();
    }
    void dots(const render_dots& d) override {
        if (d.x < 0 || d.y < 0 || d.width <= 0 || d.height <= 0) std::abort();
        if (d.bits.size() != std::size_t(d.height) * ((std::size_t(d.width) + 7) / 8)) std::abort();
        if (d.x + int64_t(d.width) * RENDER_UNITS / d.dpi_x > width + RENDER_UNITS / 60) std::abort();
        dot_bytes += d.bits.size();
        if (dot_bytes > PAGE_DOT_BYTES) std::abort();
    }
    void page_end() override {
        glyphs = 0;
        dot_bytes = 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    for (bool complete : {false, true}) {
        job_language l = detect_language(data, std::min(size, DETECT_BYTES), complete);
        if (l == job_language::undecided && (complete || size >= DETECT_BYTES)) std::abort();
    }
    render_setup s;
    s.emulation = static_cast<render_emulation>(data[0] % 4);
    s.wide = data[0] & 4;
    s.autolf = data[0] & 8;
    checking_sink sink;
    sink.width = (s.wide ? 136 : 80) * RENDER_UNITS / 10;
    render_interpreter in(s, sink);
    std::size_t at = 1, piece = 1 + (data[0] >> 4);
    while (at < size) {
        std::size_t n = std::min(piece, size - at);
        in.feed(data + at, n);
        at += n;
        piece = piece * 3 % 61 + 1;
    }
    in.finish();
    if (in.pages() == 0) std::abort();
    return 0;
}
