// The PDF writer. A glyph's cell is the printer's: its font matrix stretches the face
// across so that the advance is exactly the pitch (7.2 pt at 10 cpi, 4.2 pt condensed),
// and it stands EM_PT tall (twice that for double height), its baseline BASELINE_PT
// below the head's top pin. Draft prints in DejaVu Sans Mono (a sturdy sans like the
// draft matrix, with every CP437 box and block glyph); NLQ/LQ in Nimbus Mono PS, the
// Courier of the LQ printers, falling back to DejaVu for glyphs it lacks (box drawing).
// Bold and double-strike take the bold face, italic the italic one.
#include "render/pdf_writer.h"

#include <cairo-pdf.h>

#include <cstring>

#include "pc/utf8.h"

// Fontconfig keeps the patterns of the fonts Cairo asked for in caches of its own until
// the process ends; they are not ours to free, so a leak check of any program that
// draws text leaves them out.
#if defined(__SANITIZE_ADDRESS__)
#define RENDER_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RENDER_LEAK_CHECKED 1
#endif
#endif
#ifdef RENDER_LEAK_CHECKED
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif

namespace {

constexpr double EM_PT = 10;
constexpr double BASELINE_PT = 7.5;
constexpr double UNDERLINE_PT = 8.6;   // the ninth pin, below the baseline
constexpr double UNDERLINE_W_PT = 0.7;
constexpr double PT_PER_UNIT = 72.0 / RENDER_UNITS;

const char* const FAMILY[2] = {"DejaVu Sans Mono", "Nimbus Mono PS"};

cairo_status_t to_writer(void* closure, const unsigned char* data, unsigned int length) {
    auto* w = static_cast<pdf_writer::write_fn*>(closure);
    return (*w)(data, length) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

uint8_t reversed(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps the patterns of the fonts Cairo asks for in caches of its own until
// the process ends; LeakSanitizer is told they are not ours to free, in every program
// that draws a page.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

bool render_paper_named(std::string_view name, render_paper& out) {
    if (name == "a4") out = PAPER_A4;
    else if (name == "letter") out = PAPER_LETTER;
    else if (name == "legal") out = PAPER_LEGAL;
    else if (name == "wide") out = PAPER_WIDE;
    else return false;
    return true;
}

pdf_writer::pdf_writer(render_paper paper, write_fn write, const std::string& title,
                       const std::string& author)
    : write_(std::move(write)), paper_(paper) {
    surface_ = cairo_pdf_surface_create_for_stream(to_writer, &write_, paper.width_pt,
                                                   paper.height_pt);
    if (!title.empty())
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, title.c_str());
    if (!author.empty())
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_AUTHOR, author.c_str());
    cr_ = cairo_create(surface_);
    for (int i = 0; i < 8; ++i) {
        face& f = faces_[i];
        f.font = cairo_toy_font_face_create(
            FAMILY[i / 4], i & 2 ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
            i & 1 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        cairo_matrix_t m, id;
        cairo_matrix_init_scale(&m, 1000, 1000);
        cairo_matrix_init_identity(&id);
        cairo_font_options_t* o = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
        f.probe = cairo_scaled_font_create(f.font, &m, &id, o);
        cairo_font_options_destroy(o);
        cairo_text_extents_t e;
        cairo_scaled_font_text_extents(f.probe, "M", &e);
        if (e.x_advance > 0) f.advance_em = e.x_advance / 1000;
    }
}

pdf_writer::~pdf_writer() {
    for (face& f : faces_) {
        cairo_scaled_font_destroy(f.probe);
        cairo_font_face_destroy(f.font);
    }
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

// The face for a glyph of this style, with the glyph's index in it.
int pdf_writer::face_of(char32_t ch, uint8_t style, unsigned long& glyph) {
    int variant = (style & (STYLE_BOLD | STYLE_DOUBLE_STRIKE) ? 1 : 0) |
                  (style & STYLE_ITALIC ? 2 : 0);
    for (int family = style & STYLE_LETTER_QUALITY ? 1 : 0; family >= 0; --family) {
        face& f = faces_[family * 4 + variant];
        if (f.index.empty()) f.index.assign(0x10000, -1);
        std::size_t slot = ch < 0x10000 ? ch : 0xFFFD;
        if (f.index[slot] < 0) {
            std::string u;
            utf8_append(u, static_cast<char32_t>(slot));
            cairo_glyph_t* gs = nullptr;
            int n = 0;
            f.index[slot] = 0;
            if (cairo_scaled_font_text_to_glyphs(f.probe, 0, 0, u.c_str(), int(u.size()), &gs,
                                                 &n, nullptr, nullptr,
                                                 nullptr) == CAIRO_STATUS_SUCCESS &&
                n == 1)
                f.index[slot] = static_cast<int32_t>(gs[0].index);
            cairo_glyph_free(gs);
        }
        if (f.index[slot] > 0 || family == 0) {
            glyph = static_cast<unsigned long>(f.index[slot]);
            return family * 4 + variant;
        }
    }
    return 0;
}

void pdf_writer::glyph(const render_glyph& g) {
    unsigned long index = 0;
    run_key k{face_of(g.ch, g.style, index), g.advance, g.y, g.double_height,
              (g.style & STYLE_UNDERLINE) != 0};
    if (!(k == key_)) {
        flush();
        key_ = k;
    }
    if (k.underline) lines_x_.push_back(g.x);
    if (g.ch == U' ') return;  // an underlined space: the line only
    double baseline = BASELINE_PT * (g.double_height ? 2 : 1);
    glyphs_.push_back({index, PAGE_LEFT_PT + g.x * PT_PER_UNIT, g.y * PT_PER_UNIT + baseline});
    std::size_t before = utf8_.size();
    utf8_append(utf8_, g.ch);
    clusters_.push_back({static_cast<int>(utf8_.size() - before), 1});
}

void pdf_writer::flush() {
    if (!glyphs_.empty()) {
        const face& f = faces_[key_.face];
        double cell = key_.advance * PT_PER_UNIT;
        double em = EM_PT * (key_.tall ? 2 : 1);
        cairo_matrix_t m;
        cairo_matrix_init(&m, cell / f.advance_em, 0, 0, em, 0, 0);
        cairo_set_font_face(cr_, f.font);
        cairo_set_font_matrix(cr_, &m);
        cairo_set_source_rgb(cr_, 0, 0, 0);
        cairo_show_text_glyphs(cr_, utf8_.data(), static_cast<int>(utf8_.size()), glyphs_.data(),
                               static_cast<int>(glyphs_.size()), clusters_.data(),
                               static_cast<int>(clusters_.size()), cairo_text_cluster_flags_t(0));
    }
    if (!lines_x_.empty()) {
        double cell = key_.advance * PT_PER_UNIT;
        double y = key_.y * PT_PER_UNIT + UNDERLINE_PT * (key_.tall ? 2 : 1);
        cairo_set_source_rgb(cr_, 0, 0, 0);
        for (int64_t x : lines_x_)
            cairo_rectangle(cr_, PAGE_LEFT_PT + x * PT_PER_UNIT, y, cell, UNDERLINE_W_PT);
        cairo_fill(cr_);
    }
    glyphs_.clear();
    clusters_.clear();
    utf8_.clear();
    lines_x_.clear();
    key_ = run_key{};
}

void pdf_writer::dots(const render_dots& d) {
    flush();
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_A1, d.width, d.height);
    if (cairo_surface_status(img) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(img);
        return;
    }
    cairo_surface_flush(img);
    unsigned char* px = cairo_image_surface_get_data(img);
    int stride = cairo_image_surface_get_stride(img);
    std::size_t row = (std::size_t(d.width) + 7) / 8;
    // Cairo's A1 holds the first pixel in the lowest bit on a little-endian machine.
    bool little = [] {
        uint16_t one = 1;
        unsigned char b;
        std::memcpy(&b, &one, 1);
        return b == 1;
    }();
    for (int r = 0; r < d.height; ++r) {
        const uint8_t* src = d.bits.data() + r * row;
        unsigned char* dst = px + std::size_t(r) * stride;
        for (std::size_t i = 0; i < row; ++i) dst[i] = little ? reversed(src[i]) : src[i];
    }
    cairo_surface_mark_dirty(img);
    cairo_save(cr_);
    cairo_translate(cr_, PAGE_LEFT_PT + d.x * PT_PER_UNIT, d.y * PT_PER_UNIT);
    cairo_scale(cr_, 72.0 / d.dpi_x, 72.0 / d.dpi_y);
    cairo_pattern_t* p = cairo_pattern_create_for_surface(img);
    cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_mask(cr_, p);
    cairo_pattern_destroy(p);
    cairo_restore(cr_);
    cairo_surface_destroy(img);
}

void pdf_writer::page_end() {
    flush();
    cairo_show_page(cr_);
}

std::string pdf_writer::finish() {
    flush();
    cairo_surface_finish(surface_);
    cairo_status_t st = cairo_surface_status(surface_);
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_status(cr_);
    return st == CAIRO_STATUS_SUCCESS ? std::string() : cairo_status_to_string(st);
}
