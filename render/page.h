// What the printer-language interpreter makes of a job: marks on pages, handed to a
// sink as they come (a glyph, a band of dots, the end of a page), so that no more than
// a page is ever held. Positions are in 1/10800 inch, the least common multiple of every
// unit the languages use (1/60, 1/72, 1/120, 1/180, 1/216, 1/240, 1/360 and m/3600), so
// a position is always exact and long runs of small feeds never drift. x counts from the
// left end of the printable line, y from the top of the form.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr int64_t RENDER_UNITS = 10800;  // position units per inch

// The printer a job is rendered for.
enum class render_emulation : uint8_t {
    fx,    // Epson ESC/P, 9-pin
    lq,    // Epson ESC/P2, 24-pin
    ibm,   // IBM Proprinter / Graphics Printer
    text,  // plain text: CR, LF, FF, TAB, BS and nothing else
};

// The code page bytes 128-255 (and the control range, where printable) are read in.
enum class render_code_page : uint8_t { cp437, cp850, latin1 };

struct render_setup {
    render_emulation emulation = render_emulation::fx;
    bool wide = false;    // a 13.6" carriage (136 columns pica) instead of 8"
    bool autolf = false;  // CR also feeds a line, as the printers' DIP switch makes it
    render_code_page code_page = render_code_page::cp437;
};

// The look of a glyph.
enum render_style : uint8_t {
    STYLE_BOLD = 1,
    STYLE_DOUBLE_STRIKE = 2,
    STYLE_ITALIC = 4,
    STYLE_UNDERLINE = 8,
    STYLE_LETTER_QUALITY = 16,  // NLQ / LQ typeface rather than draft
};

struct render_glyph {
    char32_t ch;
    int64_t x, y;     // the cell's left end and the print head's top pin
    int64_t advance;  // the cell's width: exactly the pitch (double width included)
    uint8_t style;    // render_style bits
    bool double_height;
};

// A band of graphics at its own dot density: width x height dots, rows top first,
// each row (width + 7) / 8 bytes, the leftmost dot in the most significant bit.
struct render_dots {
    int64_t x, y;      // the top left dot's top left corner
    int dpi_x, dpi_y;  // dots per inch across and down
    int width, height;
    std::vector<uint8_t> bits;
};

class render_sink {
  public:
    virtual ~render_sink() = default;
    virtual void glyph(const render_glyph&) = 0;
    virtual void dots(const render_dots&) = 0;
    // The page is complete; the next mark goes on a new one.
    virtual void page_end() = 0;
};
