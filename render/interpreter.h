// The printer-language interpreter: a job's bytes, fed in pieces of any size as they
// come, become glyphs, bands of dots and page ends on a render_sink. It holds one
// command's bytes at most (a bit image of 65535 columns of 48 dots, 393 KB, is the
// largest), so what it keeps is bounded whatever the job.
//
// Bounds against hostile input: a page takes at most PAGE_GLYPHS glyphs and
// PAGE_DOT_BYTES bytes of dots (what comes beyond is dropped); of blank pages in a row
// (form feeds, feeds past the page end) only BLANK_RUN are kept. A page with a mark
// costs at least one input byte, so a job makes at most one page per input byte plus
// BLANK_RUN for every run of blanks: a million form feeds make BLANK_RUN pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/commands.h"
#include "render/page.h"

inline constexpr int PAGE_GLYPHS = 1 << 18;
inline constexpr std::size_t PAGE_DOT_BYTES = 32u << 20;
inline constexpr int BLANK_RUN = 16;

class render_interpreter {
  public:
    render_interpreter(const render_setup& setup, render_sink& sink);

    void feed(const uint8_t* p, std::size_t n);
    // The job's end: ends the last page (an empty job gets one blank page).
    void finish();
    uint64_t pages() const { return pages_; }

  private:
    void reset();
    void byte(uint8_t c);
    void control(uint8_t c);
    void command_byte(uint8_t c);
    std::size_t need();
    void execute();
    void extended(uint8_t sel, const uint8_t* d, std::size_t n);
    void print(uint8_t c, bool whole_chart);
    char32_t glyph_of(uint8_t c, bool whole_chart, bool& italic) const;
    void graphics(int mode, int cols, const uint8_t* d);
    void band(int64_t step_x, int dpi_x, int dpi_y, int rows, int cols, int bytes_per_column,
              const uint8_t* d, bool nine);
    void emit_dots(render_dots&& d);
    void carriage_return();
    void line_feed();
    void feed_down(int64_t dy);
    void form_feed();
    void page_end();
    void tab();
    void vertical_tab();
    int64_t base_advance() const;
    int64_t advance() const;

    render_setup setup_;
    render_sink& sink_;
    const bool epson_, lq_;

    // Where the head is, and the line it may print on.
    int64_t x_ = 0, y_ = 0;
    int64_t printable_, left_ = 0, right_ = 0;
    // Type.
    int pitch_ = 10;
    bool condensed_ = false, wide_ = false, wide_line_ = false, tall_ = false;
    bool bold_ = false, double_strike_ = false, italic_ = false, underline_ = false,
         nlq_ = false;
    int64_t char_space_ = 0, hmi_ = 0;
    int international_ = 0;
    bool italic_table_ = false, upper_controls_ = false, ibm_autolf_ = false;
    // Paper.
    int64_t line_ = 0, ibm_stored_line_ = 0, form_ = 0, skip_ = 0, top_ = 0, bottom_ = 0;
    int64_t unit_ = 0;  // ESC ( U, 0 while each command has its own unit
    std::vector<int64_t> tabs_;   // from the left margin; empty: every 8 columns
    std::vector<int64_t> vtabs_;  // from the top of form
    int k_modes_[4] = {0, 1, 2, 3};

    // The command being read.
    bool escape_ = false;
    const escape_command* cmd_ = nullptr;
    std::vector<uint8_t> pending_;
    std::size_t need_ = 0;
    std::size_t rle_at_ = 0, rle_done_ = 0;  // ESC . c=1: next counter byte, bytes decoded
    uint32_t print_left_ = 0;                // IBM ESC \: bytes still to print as characters

    // The page.
    int glyphs_ = 0;
    std::size_t dot_bytes_ = 0;
    bool marked_ = false;
    int blank_run_ = 0;
    uint64_t pages_ = 0;
};
