// What the renderer's tests share: a sink that records, a job rendered to a PDF file,
// the words pdftotext finds with their boxes, and pages rendered back to pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/interpreter.h"
#include "render/pdf_writer.h"

struct recording_sink final : render_sink {
    std::vector<render_glyph> glyphs;
    std::vector<render_dots> bands;
    int pages = 0;
    void glyph(const render_glyph& g) override { glyphs.push_back(g); }
    void dots(const render_dots& d) override { bands.push_back(d); }
    void page_end() override { ++pages; }
    // The glyphs as UTF-8, in the order they came.
    std::string text() const;
};

std::string bytes_of(std::initializer_list<int> b);

// Renders `job` into a PDF at `path`; empty on success, else the error.
std::string render_to_pdf(const std::string& job, const render_setup& setup,
                          render_paper paper, const std::string& path);

struct pdf_word {
    int page;  // from 1
    double x_min, y_min, x_max, y_max;
    std::string text;
};
// pdftotext -bbox of the file.
std::vector<pdf_word> pdf_words(const std::string& path);
int pdf_pages(const std::string& path);

// A grey page rendered by pdftoppm at `dpi`, a crop of it in pixels.
struct grey_image {
    int width = 0, height = 0;
    std::vector<uint8_t> px;  // 0 black .. 255 white
    uint8_t at(int x, int y) const { return px[std::size_t(y) * width + x]; }
};
grey_image pdf_pixels(const std::string& path, int page, int dpi, int x, int y, int w, int h);

// The output of a shell command; `status` its exit status.
std::string run_command(const std::string& cmd, int* status = nullptr);
bool have_program(const std::string& name);
std::string temp_dir();
