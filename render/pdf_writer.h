// A render_sink that draws the pages into a PDF with Cairo: glyphs as text (searchable,
// each advanced by exactly its cell), bands of dots as images at their own density,
// never interpolated. The PDF comes out through `write` as each page is completed, so
// what the writer holds is one page.
#pragma once

#include <cairo.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "render/page.h"

struct render_paper {
    double width_pt, height_pt;
};

inline constexpr render_paper PAPER_A4{595.276, 841.89};
inline constexpr render_paper PAPER_LETTER{612, 792};
inline constexpr render_paper PAPER_LEGAL{612, 1008};
inline constexpr render_paper PAPER_WIDE{1071, 792};  // 14 7/8 x 11 inch fanfold

// The paper named a4, letter, legal or wide; false for another name.
bool render_paper_named(std::string_view name, render_paper& out);

// Where the printable line begins on the sheet: the left end of the 8" (or 13.6") line
// a quarter inch in, as a tractor places fanfold paper; the top of form at the top.
inline constexpr double PAGE_LEFT_PT = 18;

class pdf_writer final : public render_sink {
  public:
    // false from `write`: the output failed (finish says so).
    using write_fn = std::function<bool(const unsigned char*, std::size_t)>;

    pdf_writer(render_paper paper, write_fn write, const std::string& title,
               const std::string& author);
    ~pdf_writer() override;
    pdf_writer(const pdf_writer&) = delete;
    pdf_writer& operator=(const pdf_writer&) = delete;

    void glyph(const render_glyph&) override;
    void dots(const render_dots&) override;
    void page_end() override;
    // Completes the PDF: empty when it was written whole, else what went wrong.
    std::string finish();

  private:
    struct face {
        cairo_font_face_t* font = nullptr;
        cairo_scaled_font_t* probe = nullptr;  // at 1 pt, to look glyphs up
        double advance_em = 0.6;
        std::vector<int32_t> index;  // char -> glyph, -1 not yet looked up
    };
    int face_of(char32_t ch, uint8_t style, unsigned long& glyph);
    void flush();

    write_fn write_;
    render_paper paper_;
    cairo_surface_t* surface_;
    cairo_t* cr_;
    face faces_[8];  // draft, letter quality x regular, bold, italic, bold italic

    // The run of glyphs being gathered: one face, cell width, height and baseline.
    struct run_key {
        int face = -1;
        int64_t advance = 0, y = 0;
        bool tall = false;
        bool underline = false;
        bool operator==(const run_key&) const = default;
    } key_;
    std::vector<cairo_glyph_t> glyphs_;
    std::vector<cairo_text_cluster_t> clusters_;
    std::string utf8_;
    std::vector<int64_t> lines_x_;  // the cells to underline: left ends
};
