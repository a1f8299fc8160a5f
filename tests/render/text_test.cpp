// Text on the PDF page, measured where a reader meets it: positions from pdftotext
// -bbox, looks from pdftoppm's pixels. One job per emulation, a table of cases in it.
#include <gtest/gtest.h>

#include "tests/render/render_support.h"

namespace {

const std::string E = "\x1b";
constexpr double PT = 72;  // a point is 1/72 inch

struct word_case {
    const char* word;  // printed on a line of its own
    double x_min;      // from the page's left edge, points
    double width;      // of the word, points; 0: not checked
};

class pdf_job {
  public:
    pdf_job(const std::string& job, render_emulation e, render_paper paper = PAPER_A4,
            bool wide = false) {
        dir_ = temp_dir();
        path_ = dir_ + "/job.pdf";
        render_setup s;
        s.emulation = e;
        s.wide = wide;
        error_ = render_to_pdf(job, s, paper, path_);
        words_ = pdf_words(path_);
    }
    ~pdf_job() { run_command("rm -rf " + dir_); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    const pdf_word* find(const std::string& text) const {
        for (const pdf_word& w : words_) {
            if (w.text == text) return &w;
        }
        return nullptr;
    }
    void expect(const word_case& c) const {
        const pdf_word* w = find(c.word);
        ASSERT_NE(w, nullptr) << c.word << " is not on the page";
        EXPECT_NEAR(w->x_min, c.x_min, 0.05) << c.word;
        // PDF keeps a font's advance in thousandths of its em: a long word's box may be
        // off by that much, though each glyph is placed exactly.
        if (c.width > 0) {
            EXPECT_NEAR(w->x_max - w->x_min, c.width, 0.05 + c.width * 1e-4) << c.word;
        }
    }
    // The vertical distance from one word to another on the same page.
    double down(const std::string& from, const std::string& to) const {
        const pdf_word* a = find(from);
        const pdf_word* b = find(to);
        if (!a || !b) return -1;
        return b->y_min - a->y_min;
    }

  private:
    std::string dir_, path_, error_;
    std::vector<pdf_word> words_;
};

bool tools() { return have_program("pdftotext") && have_program("pdftoppm"); }

const double L = PAGE_LEFT_PT;

TEST(pdf_text, epson_9_pin) {
    if (!tools()) GTEST_SKIP() << "pdftotext/pdftoppm not installed (Debian poppler-utils)";
    std::string digits80, digits137;
    for (int i = 0; i < 80; ++i) digits80 += char('0' + i % 10);
    for (int i = 0; i < 137; ++i) digits137 += char('0' + (i + 3) % 10);
    std::string job = E + "@" + "PICA456789\r\n" + E + "M" + "ELITE67890" + E + "P\r\n" +
                      "\x0f" "CONDENSED0\x12\r\n" + E + "g" + "FIFTEEN890" + E + "P\r\n" + E +
                      "W1" + "WIDE" + E + "W0\r\n" + "\x0e" "SHIFT\r\n" + E + "l" +
                      bytes_of({10}) + "MARGIN10" + E + "l" + bytes_of({0}) + "\r\na\tTABBED8\r\n" +
                      E + "D" + bytes_of({20, 0}) + "b\tTABBED20\r\n" + E + "D" + bytes_of({0}) +
                      E + "$" + bytes_of({120, 0}) + "ABSOLUTE2IN\r\n" + "x" + E + "\\" +
                      bytes_of({240, 0}) + "RELATIVE2IN\r\n" + E + "R" + bytes_of({2}) +
                      "[\\]{|}~" + E + "R" + bytes_of({0}) + "\r\n" + E + "R" + bytes_of({1}) +
                      "@{}" + E + "R" + bytes_of({0}) + "\r\n" + digits80 + "\r\n" + "\x0f" +
                      digits137 + "\x12\r\n" + E + "3" + bytes_of({54}) + "QUARTER1\nQUARTER2\n" +
                      E + "A" + bytes_of({9}) + "EIGHTH1\nEIGHTH2\n" + E + "2" + "SIXTH1\nSIXTH2\n";
    pdf_job pdf(job, render_emulation::fx);
    ASSERT_EQ(pdf.error(), "");
    const word_case cases[] = {
        {"PICA456789", L, 10 * 7.2},         // 10 cpi
        {"ELITE67890", L, 10 * 6.0},         // 12 cpi
        {"CONDENSED0", L, 10 * 4.2},         // 17.14 cpi
        {"FIFTEEN890", L, 10 * 4.8},         // 15 cpi
        {"WIDE", L, 4 * 14.4},               // double width
        {"SHIFT", L, 5 * 14.4},              // one-line double width
        {"MARGIN10", L + 10 * 7.2, 0},       // ESC l in columns
        {"TABBED8", L + 8 * 7.2, 0},         // tabs every 8 columns
        {"TABBED20", L + 20 * 7.2, 0},       // ESC D
        {"ABSOLUTE2IN", L + 2 * PT, 0},      // ESC $ in 1/60"
        {"RELATIVE2IN", L + 7.2 + 2 * PT, 0},  // ESC \ in 1/120"
        {"ÄÖÜäöüß", L, 7 * 7.2},             // Germany
        {"à éè", L, 0},                      // France: @ { } (pdftotext splits at the blank?)
        {digits80.c_str(), L, 80 * 7.2},     // 80 columns whole, on an A4 sheet
        {digits137.c_str(), L, 137 * 4.2},   // 137 condensed columns whole
    };
    for (const word_case& c : cases) {
        if (std::string(c.word) == "à éè") continue;
        pdf.expect(c);
    }
    ASSERT_NE(pdf.find("àéè"), nullptr);
    EXPECT_NEAR(pdf.down("QUARTER1", "QUARTER2"), 18, 0.05);  // ESC 3 54: 54/216"
    EXPECT_NEAR(pdf.down("EIGHTH1", "EIGHTH2"), 9, 0.05);     // ESC A 9: 9/72"
    EXPECT_NEAR(pdf.down("SIXTH1", "SIXTH2"), 12, 0.05);      // ESC 2
    EXPECT_NEAR(pdf.down("PICA456789", "ELITE67890"), 12, 0.05);
}

TEST(pdf_text, epson_24_pin) {
    if (!tools()) GTEST_SKIP() << "pdftotext/pdftoppm not installed (Debian poppler-utils)";
    std::string job = E + "@" + "TOP\r\n" + E + "3" + bytes_of({45}) + "THREE1\nTHREE2\n" + E +
                      "A" + bytes_of({15}) + "AAA1\nAAA2\n" + E + "+" + bytes_of({90}) +
                      "PLUS1\nPLUS2\n" + E + "(U" + bytes_of({1, 0, 10}) + E + "(V" +
                      bytes_of({2, 0, 0xD0, 0x02}) + "AT2IN\r\n" + E + "(U" +
                      bytes_of({1, 0, 20}) + "x" + E + "\\" + bytes_of({90, 0}) + "DEFINED\r\n";
    pdf_job pdf(job, render_emulation::lq);
    ASSERT_EQ(pdf.error(), "");
    EXPECT_NEAR(pdf.down("THREE1", "THREE2"), 18, 0.05);  // 45/180"
    EXPECT_NEAR(pdf.down("AAA1", "AAA2"), 18, 0.05);      // 15/60"
    EXPECT_NEAR(pdf.down("PLUS1", "PLUS2"), 18, 0.05);    // 90/360"
    EXPECT_NEAR(pdf.down("TOP", "AT2IN"), 2 * PT, 0.05);  // ESC ( V 720/360"
    // ESC \ in the defined unit, 20/3600" (1/180"): 90 of them are half an inch.
    pdf.expect({"DEFINED", L + 7.2 + 0.5 * PT, 0});
}

TEST(pdf_text, ibm_proprinter) {
    if (!tools()) GTEST_SKIP() << "pdftotext/pdftoppm not installed (Debian poppler-utils)";
    std::string job = E + ":" + "TWELVE7890\r\n" + E + "X" + bytes_of({11, 70}) + "XMARGIN\r\n" +
                      E + "X" + bytes_of({1, 80}) + E + "A" + bytes_of({18}) + "STORED1\nSTORED2\n" +
                      E + "2" + "ACTIVE1\nACTIVE2\n" + E + "R" + bytes_of({2}) + "[\\]\r\n" +
                      E + "\\" + bytes_of({3, 0}) + "\x03\x04\x05" "\r\n";
    pdf_job pdf(job, render_emulation::ibm);
    ASSERT_EQ(pdf.error(), "");
    pdf.expect({"TWELVE7890", L, 10 * 6.0});
    pdf.expect({"XMARGIN", L + 10 * 6.0, 0});  // ESC X at 12 cpi: column 11 is 10 in
    EXPECT_NEAR(pdf.down("STORED1", "STORED2"), 12, 0.05);  // ESC A is only stored
    EXPECT_NEAR(pdf.down("ACTIVE1", "ACTIVE2"), 18, 0.05);  // ESC 2 makes it 18/72"
    // ESC R resets the tabs on IBM: the 2 is a character, the brackets stay brackets.
    ASSERT_NE(pdf.find("[\\]"), nullptr);
    ASSERT_NE(pdf.find("♥♦♣"), nullptr);  // ESC \ prints codes below 32 from the chart
}

TEST(pdf_text, plain_text_fits_80_columns_at_7_2_points) {
    if (!tools()) GTEST_SKIP() << "pdftotext/pdftoppm not installed (Debian poppler-utils)";
    std::string line;
    for (int i = 0; i < 80; ++i) line += char('A' + i % 26);
    std::string job = line + "\r\n" + E + "EBold\r\n" + "a\tTAB\r\n";
    for (int i = 3; i < 66; ++i) job += "\r\n";
    job += "NEXTPAGE\r\n";
    pdf_job pdf(job, render_emulation::text, PAPER_LETTER);
    ASSERT_EQ(pdf.error(), "");
    pdf.expect({line.c_str(), L, 80 * 7.2});
    pdf.expect({"EBold", L, 0});
    pdf.expect({"TAB", L + 8 * 7.2, 0});
    const pdf_word* next = pdf.find("NEXTPAGE");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->page, 2);  // 66 lines a page
    EXPECT_NEAR(next->y_min, pdf.find(line.c_str())->y_min, 0.05);
}

TEST(pdf_text, a_wide_carriage_prints_136_columns_on_wide_paper) {
    if (!tools()) GTEST_SKIP() << "pdftotext/pdftoppm not installed (Debian poppler-utils)";
    std::string line;
    for (int i = 0; i < 136; ++i) line += char('a' + i % 26);
    pdf_job pdf(line + "\r\n" + line + "x\r\n", render_emulation::fx, PAPER_WIDE, true);
    ASSERT_EQ(pdf.error(), "");
    pdf.expect({line.c_str(), L, 136 * 7.2});
    // Column 137 does not fit: it wraps onto the next line.
    const pdf_word* a = pdf.find(line.c_str());
    const pdf_word* x = pdf.find("x");
    ASSERT_NE(x, nullptr);
    EXPECT_NEAR(x->x_min, L, 0.05);
    EXPECT_NEAR(x->y_min - a->y_min, 24, 0.05);
}

TEST(pdf_text, a_form_length_starts_the_next_page_where_it_ends) {
    if (!tools()) GTEST_SKIP() << "pdftotext/pdftoppm not installed (Debian poppler-utils)";
    std::string job = E + "C" + bytes_of({20});
    for (int i = 1; i <= 25; ++i) job += "L" + std::to_string(100 + i) + "\r\n";
    job += E + "C" + bytes_of({0, 3}) + "\f";
    for (int i = 1; i <= 19; ++i) job += "M" + std::to_string(100 + i) + "\r\n";
    pdf_job pdf(job, render_emulation::fx);
    ASSERT_EQ(pdf.error(), "");
    EXPECT_EQ(pdf.find("L120")->page, 1);
    EXPECT_EQ(pdf.find("L121")->page, 2);
    EXPECT_NEAR(pdf.find("L121")->y_min, pdf.find("L101")->y_min, 0.05);
    // ESC C NUL 3: three inches, 18 lines of 1/6".
    EXPECT_EQ(pdf.find("M118")->page, 3);
    EXPECT_EQ(pdf.find("M119")->page, 4);
    EXPECT_EQ(pdf_pages(pdf.path()), 4);
}

// Dark pixels in a box of the page at 144 dpi.
struct ink {
    long dark = 0;
    double top_x = 0, bottom_x = 0;  // mean x of the dark pixels in the top and bottom third
};

// Of the first four cells of the word (the four H or I it begins with).
ink ink_of(const pdf_job& pdf, const std::string& word) {
    const pdf_word* w = pdf.find(word);
    ink k;
    if (!w) return k;
    const int dpi = 144;
    int x = int(w->x_min * dpi / PT), y = int(w->y_min * dpi / PT);
    int wd = int(4 * 7.2 * dpi / PT), ht = int((w->y_max - w->y_min) * dpi / PT);
    grey_image img = pdf_pixels(pdf.path(), w->page, dpi, x, y, wd, ht);
    long top_n = 0, bottom_n = 0;
    for (int j = 0; j < img.height; ++j) {
        for (int i = 0; i < img.width; ++i) {
            if (img.at(i, j) >= 128) continue;
            if (j < ht) ++k.dark;
            if (j < ht / 3) {
                k.top_x += i;
                ++top_n;
            } else if (j > ht / 2 && j < ht * 2 / 3) {
                k.bottom_x += i;
                ++bottom_n;
            }
        }
    }
    if (top_n) k.top_x /= top_n;
    if (bottom_n) k.bottom_x /= bottom_n;
    return k;
}

// The rows just below a word's box that are dark across most of it.
int underline_rows(const pdf_job& pdf, const std::string& word) {
    const pdf_word* w = pdf.find(word);
    if (!w) return -1;
    const int dpi = 144;
    int x = int(w->x_min * dpi / PT), y = int(w->y_min * dpi / PT);
    int wd = int((w->x_max - w->x_min) * dpi / PT), ht = int((w->y_max - w->y_min) * dpi / PT);
    grey_image img = pdf_pixels(pdf.path(), w->page, dpi, x, y, wd, ht + 4);
    int rows = 0;
    for (int j = 0; j < img.height; ++j) {
        int dark = 0;
        for (int i = 0; i < img.width; ++i) dark += img.at(i, j) < 128;
        if (dark > img.width * 9 / 10) ++rows;
    }
    return rows;
}

TEST(pdf_text, attributes_show_in_the_pixels) {
    if (!tools()) GTEST_SKIP() << "pdftotext/pdftoppm not installed (Debian poppler-utils)";
    for (render_emulation e : {render_emulation::fx, render_emulation::lq, render_emulation::ibm}) {
        bool epson = e != render_emulation::ibm;
        std::string italic_on = epson ? E + "4" : E + "%";  // IBM has no italic
        std::string job = "HHHHNORMAL\r\n" + E + "E" + "HHHHBOLD" + E + "F\r\n" + E + "G" +
                          "HHHHSTRUCK" + E + "H\r\n" + E + "-1" + "HHHHUNDER" + E + "-0\r\n" +
                          "IIIIUPRIGHT\r\n" + (epson ? italic_on + "IIIILEANING" + E + "5\r\n" : "") +
                          (epson ? E + "w1" + "TALL" + E + "w0\r\n\r\n" : E + "[@" + bytes_of({4, 0, 0, 0, 2, 0}) + "TALL" + E + "[@" + bytes_of({4, 0, 0, 0, 1, 0}) + "\r\n\r\n") +
                          "SHORT\r\n";
        pdf_job pdf(job, e);
        ASSERT_EQ(pdf.error(), "");
        SCOPED_TRACE(int(e));
        long normal = ink_of(pdf, "HHHHNORMAL").dark;
        ASSERT_GT(normal, 0);
        EXPECT_GT(ink_of(pdf, "HHHHBOLD").dark, normal * 12 / 10);
        EXPECT_GT(ink_of(pdf, "HHHHSTRUCK").dark, normal * 12 / 10);
        EXPECT_GE(underline_rows(pdf, "HHHHUNDER"), 1);
        EXPECT_EQ(underline_rows(pdf, "HHHHNORMAL"), 0);
        ink upright = ink_of(pdf, "IIIIUPRIGHT");
        EXPECT_NEAR(upright.top_x, upright.bottom_x, 1.0);
        if (epson) {
            ink leaning = ink_of(pdf, "IIIILEANING");
            EXPECT_GT(leaning.top_x - leaning.bottom_x, 1.5);
        }
        const pdf_word* tall = pdf.find("TALL");
        const pdf_word* shrt = pdf.find("SHORT");
        ASSERT_NE(tall, nullptr);
        ASSERT_NE(shrt, nullptr);
        EXPECT_NEAR(tall->y_max - tall->y_min, 2 * (shrt->y_max - shrt->y_min), 0.5);
        EXPECT_NEAR(tall->x_max - tall->x_min, 4 * 7.2, 0.05);  // twice as tall, not wider
    }
}

}  // namespace
