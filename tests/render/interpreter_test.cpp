// The interpreter against a recording sink: every command of every emulation keeps the
// stream in step, positions land exactly on the grid, and hostile input stays bounded.
#include <gtest/gtest.h>

#include <set>

#include "render/detect.h"
#include "tests/render/render_support.h"

namespace {

// Runs short printer jobs through a fresh interpreter and compares what reaches a recording sink:
// text, glyph positions, graphics bands and the page count. Tables of escape sequences, one set
// for each of three emulations, feed two parameterized tests, one checking parameter lengths and
// the other the tables' completeness. Single tests then cover differences between emulations,
// exact positions, split input, bounds and blank pages. A last group calls language detection
// directly on the first bytes of a job. Distances are integers with INCH units to the inch, so
// positions are compared for equality, without a tolerance.
constexpr int64_t INCH = RENDER_UNITS;

// Whatever else render_setup holds stays at its defaults, and expected values below rest on those,
// such as the first line feed of 1/6 inch.
render_setup setup_for(render_emulation e) {
    render_setup s;
    s.emulation = e;
    return s;
}

// Each call builds its own interpreter, so nothing set by one job reaches the next. The sink is
// read only after finish(), which closes the last page: even an empty job has one by then.
recording_sink render(const std::string& job, render_emulation e, bool bytewise = false) {
    recording_sink sink;
    render_interpreter in(setup_for(e), sink);
    if (bytewise) {
        // The pointer is to the loop's own copy of the byte, so the interpreter has to keep parser
        // state and data itself between calls, not pointers into its input.
        for (char c : job) in.feed(reinterpret_cast<const uint8_t*>(&c), 1);
    } else {
        in.feed(reinterpret_cast<const uint8_t*>(job.data()), job.size());
    }
    in.finish();
    return sink;
}

// bytes[1] must be the command's code, as the completeness test reads it there. A longer code such
// as ESC ( U therefore counts only as a case for ESC (.
struct sequence {
    std::string bytes;   // ESC, the code and its parameters, written from the manuals
    std::string prints;  // what the command itself prints, before the marker
};

// A std::string, so that E + "@" concatenates, and a following letter cannot become part of the
// hex escape, as the E in "\x1bE" would. It must stay above the tables: objects at namespace scope
// are initialised from top to bottom.
const std::string E = "\x1b";

// One case per command: parameter bytes are printable wherever the command allows, so
// that one left over would show up as text.
const std::vector<sequence> epson_common = {
    {E + "@", ""}, {E + "E", ""}, {E + "F", ""}, {E + "G", ""}, {E + "H", ""},
    {E + "4", ""}, {E + "5", ""}, {E + "-1", ""}, {E + "-" + bytes_of({1}), ""},
    {E + "\x0f", ""}, {E + "\x0e", ""}, {E + "P", ""}, {E + "M", ""}, {E + "g", ""},
    {E + ":" + bytes_of({0}) + "AB", ""}, {E + "W1", ""}, {E + "w1", ""}, {E + "!A", ""},
    {E + "0", ""}, {E + "2", ""}, {E + "3A", ""}, {E + "AA", ""}, {E + "+A", ""},
    {E + "JA", ""}, {E + "CA", ""}, {E + "C" + bytes_of({0}) + "A", ""}, {E + "NA", ""},
    {E + "O", ""}, {E + "lA", ""}, {E + "QZ", ""},
    {E + "DAB" + bytes_of({0}), ""}, {E + "BAB" + bytes_of({0}), ""},
    {E + "b" + bytes_of({0}) + "AB" + bytes_of({0}), ""}, {E + "/A", ""},
    {E + "$AA", ""}, {E + "\\A" + bytes_of({0}), ""}, {E + " A", ""}, {E + "tA", ""},
    {E + "RA", ""}, {E + "6", ""}, {E + "7", ""}, {E + "xA", ""}, {E + "kA", ""},
    {E + "pA", ""}, {E + "aA", ""}, {E + "SA", ""}, {E + "T", ""}, {E + "UA", ""},
    {E + "<", ""}, {E + "8", ""}, {E + "9", ""}, {E + "#", ""}, {E + "=", ""}, {E + ">", ""},
    {E + "%A", ""}, {E + "rA", ""}, {E + "sA", ""}, {E + "\x19" "A", ""},
    {E + "*" + bytes_of({0, 2, 0}) + "AA", ""}, {E + "*" + bytes_of({5, 3, 0}) + "AAA", ""},
    {E + "K" + bytes_of({2, 0}) + "AA", ""}, {E + "L" + bytes_of({2, 0}) + "AA", ""},
    {E + "Y" + bytes_of({2, 0}) + "AA", ""}, {E + "Z" + bytes_of({2, 0}) + "AA", ""},
    {E + "?K" + bytes_of({1}), ""},
};

// The data lengths have to fit the parameters. ESC & defines the characters A to B, two of them at
// 12 bytes each, hence 24. ESC ^ takes two bytes a column, so a count of 2 needs four.
const std::vector<sequence> fx_only = {
    {E + "1", ""}, {E + "jA", ""}, {E + "IA", ""}, {E + "mA", ""}, {E + "iA", ""},
    {E + "eAA", ""}, {E + "fAA", ""},
    {E + "&" + bytes_of({0}) + "AB" + std::string(24, 'A'), ""},
    {E + "^" + bytes_of({0, 2, 0}) + "AAAA", ""},
};

// Counts are low byte first. ESC * modes 39 and 71 take 3 and 6 bytes a column, so two columns and
// one column both need six. The compressed ESC . has 2 rows of 16 dots, 2 bytes each: counter 1
// copies the next two bytes, and 0xFF repeats the next one twice.
const std::vector<sequence> lq_only = {
    {E + "XAAA", ""}, {E + "cAA", ""}, {E + "qA", ""},
    {E + "(U" + bytes_of({1, 0}) + "A", ""}, {E + "(C" + bytes_of({2, 0}) + "AA", ""},
    {E + "(Z" + bytes_of({3, 0}) + "AAA", ""},
    {E + "." + bytes_of({0, 10, 10, 1, 8, 0}) + "A", ""},
    {E + "." + bytes_of({1, 10, 10, 2, 16, 0, 1}) + "AA" + bytes_of({0xFF}) + "A", ""},
    {E + "*" + bytes_of({39, 2, 0}) + "AAAAAA", ""},
    {E + "*" + bytes_of({71, 1, 0}) + "AAAAAA", ""},
    {E + "&" + bytes_of({0}) + "AA" + "A" + bytes_of({2}) + "A" + "AAAAAA", ""},
};

const std::vector<sequence> ibm_cases = {
    {E + "@", ""}, {E + "E", ""}, {E + "F", ""}, {E + "G", ""}, {E + "H", ""},
    {E + "4", ""}, {E + "5B", ""}, {E + "-A", ""}, {E + "_A", ""}, {E + "PA", ""},
    {E + ":", ""}, {E + "WA", ""}, {E + "0", ""}, {E + "1", ""}, {E + "2", ""},
    {E + "3A", ""}, {E + "AA", ""}, {E + "JA", ""}, {E + "j", ""}, {E + "CA", ""},
    {E + "C" + bytes_of({0}) + "A", ""}, {E + "NA", ""}, {E + "O", ""}, {E + "QA", ""},
    {E + "XAB", ""}, {E + "DAB" + bytes_of({0}), ""}, {E + "BAB" + bytes_of({0}), ""},
    {E + "R", ""}, {E + "\\" + bytes_of({2, 0}) + "xy", "xy"}, {E + "^z", "z"},
    {E + "6", ""}, {E + "7", ""}, {E + "IA", ""}, {E + "SA", ""}, {E + "T", ""},
    {E + "UA", ""}, {E + "8", ""}, {E + "9", ""}, {E + "=" + bytes_of({2, 0}) + "AA", ""},
    {E + "K" + bytes_of({2, 0}) + "AA", ""}, {E + "L" + bytes_of({2, 0}) + "AA", ""},
    {E + "Y" + bytes_of({2, 0}) + "AA", ""}, {E + "Z" + bytes_of({2, 0}) + "AA", ""},
    {E + "[@" + bytes_of({4, 0, 0, 0}) + "AA", ""},
};

// IBM shares nothing with the Epson tables. Anything else that is not fx gets the lq additions, so
// a new emulation needs its own branch here.
std::vector<sequence> cases_for(render_emulation e) {
    std::vector<sequence> all;
    if (e == render_emulation::ibm) return ibm_cases;
    all = epson_common;
    const auto& extra = e == render_emulation::fx ? fx_only : lq_only;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

class every_command : public testing::TestWithParam<render_emulation> {};

// The marker shows an error in either direction: if ESC J took no parameter the text would be
// "AMARK", and if it took two, "ARK". The second pass splits each command at every byte boundary.
TEST_P(every_command, the_marker_after_it_prints_and_no_parameter_leaks) {
    for (const sequence& s : cases_for(GetParam())) {
        for (bool bytewise : {false, true}) {
            recording_sink out = render(s.bytes + "MARK", GetParam(), bytewise);
            EXPECT_EQ(out.text(), s.prints + "MARK")
                << "after ESC " << s.bytes.substr(1, 1) << " (" << s.bytes.size() << " bytes)";
        }
    }
}

TEST_P(every_command, every_command_of_the_table_has_its_case) {
    std::set<uint8_t> covered;
    for (const sequence& s : cases_for(GetParam())) covered.insert(uint8_t(s.bytes[1]));
    // An int, because a uint8_t would wrap from 255 to 0 and the loop would never end.
    for (int code = 0; code < 256; ++code) {
        const escape_command* c = escape_find(GetParam(), uint8_t(code));
        if (c) {
            EXPECT_TRUE(covered.count(uint8_t(code))) << "no case for ESC " << c->what;
        }
    }
}

// The text emulation is left out because it prints escapes as characters, so the marker would
// never stand alone.
INSTANTIATE_TEST_SUITE_P(emulations, every_command,
                         testing::Values(render_emulation::fx, render_emulation::lq,
                                         render_emulation::ibm));

TEST(interpreter, an_unknown_command_takes_only_its_code_byte) {
    EXPECT_EQ(render(E + "yMARK", render_emulation::fx).text(), "MARK");
    // ESC ( exists on lq but not here. Parsed the lq way, "M" would be its second code byte and
    // "AR" a count of 21057, swallowing the rest.
    EXPECT_EQ(render(E + "(" + "MARK", render_emulation::ibm).text(), "MARK");
}

TEST(interpreter, commands_of_one_emulation_mean_what_that_printer_makes_of_them) {
    // ESC R: an international set on Epson, the default tabs on IBM.
    EXPECT_EQ(render(E + "R" + bytes_of({2}) + "[\\]", render_emulation::fx).text(), "ÄÖÜ");
    EXPECT_EQ(render(E + "R[\\]", render_emulation::ibm).text(), "[\\]");
    // ESC A n + ESC 2: the spacing is only stored on IBM until ESC 2 takes it.
    recording_sink ibm = render(E + "A" + bytes_of({18}) + "a\nb" + E + "2\nc",
                                render_emulation::ibm);
    ASSERT_EQ(ibm.glyphs.size(), 3u);
    EXPECT_EQ(ibm.glyphs[1].y - ibm.glyphs[0].y, INCH / 6);
    // Multiplied before dividing: 18 / 72 alone is 0 in integers. The result is a quarter of an
    // inch.
    EXPECT_EQ(ibm.glyphs[2].y - ibm.glyphs[1].y, 18 * INCH / 72);
    recording_sink fx = render(E + "A" + bytes_of({18}) + "a\nb", render_emulation::fx);
    EXPECT_EQ(fx.glyphs[1].y - fx.glyphs[0].y, 18 * INCH / 72);
    // Plain text prints the escape's bytes as characters, as today's text output did.
    EXPECT_EQ(render(E + "EBold", render_emulation::text).text(), "EBold");
}

// Each job repeats one tiny feed and then prints a single x, so a rounding error in the step would
// add up count times. In the last case ESC ( U sets a unit of 5/3600 inch, which is 1/720, and
// 1440 steps of one unit make 2 inches.
TEST(interpreter, long_runs_of_small_feeds_land_exactly) {
    struct {
        render_emulation e;
        std::string step;
        int count;
        int64_t y;
    } cases[] = {
        {render_emulation::fx, E + "J" + bytes_of({1}), 216 * 3, 3 * INCH},
        {render_emulation::lq, E + "J" + bytes_of({1}), 180 * 5, 5 * INCH},
        {render_emulation::lq, E + "+" + bytes_of({1}) + "\n", 360 * 7, 7 * INCH},
        {render_emulation::fx, E + "3" + bytes_of({1}) + "\n", 216 * 10, 10 * INCH},
        {render_emulation::lq, E + "(U" + bytes_of({1, 0, 5}) + E + "(v" + bytes_of({2, 0, 1, 0}),
         720 * 2, 2 * INCH},
    };
    for (const auto& c : cases) {
        std::string job;
        for (int i = 0; i < c.count; ++i) job += c.step;
        recording_sink out = render(job + "x", c.e);
        ASSERT_EQ(out.glyphs.size(), 1u);
        EXPECT_EQ(out.glyphs[0].y, c.y);
        EXPECT_EQ(out.pages, 1);
    }
}

TEST(interpreter, pieces_of_any_size_give_the_same_page) {
    // Covers attributes, a four-column ESC * image, a compressed ESC . image and a form feed, so
    // that splits fall inside parameters and image data too. A word right after a hex escape must
    // not begin with a hex digit, or the escape would absorb it.
    std::string job = E + "@" + E + "E" + "Head" + E + "F\r\n" + E + "*" + bytes_of({1, 4, 0}) +
                      "\x81\x42\x24\x18" + E + "." + bytes_of({1, 10, 10, 1, 24, 0, 0xFE, 0x55}) +
                      "\x0fsmall\x12\x0cnext";
    recording_sink whole = render(job, render_emulation::lq);
    recording_sink bytes = render(job, render_emulation::lq, true);
    EXPECT_EQ(whole.text(), "Headsmallnext");
    EXPECT_EQ(bytes.text(), whole.text());
    // Equal sizes are asserted first because the loop indexes both lists.
    ASSERT_EQ(bytes.bands.size(), whole.bands.size());
    ASSERT_EQ(whole.bands.size(), 2u);
    for (std::size_t i = 0; i < whole.bands.size(); ++i) {
        EXPECT_EQ(bytes.bands[i].bits, whole.bands[i].bits);
        EXPECT_EQ(bytes.bands[i].x, whole.bands[i].x);
    }
    // 24 dots are three bytes; the counter 0xFE repeats the next byte 257 - 254 = 3 times.
    EXPECT_EQ(whole.bands[1].bits, (std::vector<uint8_t>{0x55, 0x55, 0x55}));
    EXPECT_EQ(whole.pages, 2);
}

TEST(interpreter, hostile_input_stays_bounded) {
    // A million form feeds.
    EXPECT_LE(render(std::string(1000000, '\f'), render_emulation::fx).pages, BLANK_RUN + 1);
    // An endless page of ESC J.
    std::string feeds;
    for (int i = 0; i < 300000; ++i) feeds += E + "J" + bytes_of({255});
    // 300000 feeds of 255/180 inch come to 425000 inches of paper, so the limit has to hold for
    // feeds as well as for form feeds.
    EXPECT_LE(render(feeds, render_emulation::lq).pages, BLANK_RUN + 1);
    // A huge column count that the data never fills: nothing prints, nothing breaks.
    recording_sink cut = render(E + "*" + bytes_of({72, 0xFF, 0xFF}) + "xyz", render_emulation::lq);
    // The command announces 65535 columns, so xyz is taken as image data and must not come out as
    // text when the job ends.
    EXPECT_TRUE(cut.text().empty());
    EXPECT_EQ(cut.pages, 1);
    // Overstrike without end: a page keeps at most PAGE_GLYPHS of it.
    std::string strike;
    // The backspace returns to the same cell, so neither the line nor the page ever fills up; only
    // the glyph cap can stop this.
    for (int i = 0; i < PAGE_GLYPHS + 1000; ++i) strike += "X\b";
    EXPECT_EQ(render(strike, render_emulation::fx).glyphs.size(), std::size_t(PAGE_GLYPHS));
}

TEST(interpreter, an_empty_job_is_one_blank_page_and_a_final_form_feed_adds_none) {
    EXPECT_EQ(render("", render_emulation::fx).pages, 1);
    // The form feed ends the page but does not start another; only something printed after it,
    // like the b below, does.
    EXPECT_EQ(render("a\f", render_emulation::fx).pages, 1);
    EXPECT_EQ(render("a\fb", render_emulation::fx).pages, 2);
}

}  // namespace

namespace {

// ESC E alone is ambiguous, so the bytes after it decide: ESC & or ESC ( makes it PCL, other text
// or escapes ESC/P. With complete set nothing more can come, and a start that is still open falls
// back to ESC/P.
TEST(detect, a_jobs_start_says_what_it_is) {
    struct {
        std::string start;
        bool complete;
        job_language is;
    } cases[] = {
        {"%PDF-1.7\n", false, job_language::pdf},
        {"%!PS-Adobe-3.0", false, job_language::postscript},
        {"\x04%!PS", false, job_language::postscript},
        {"\x1b%-12345X@PJL", false, job_language::pcl},
        {"\x1b" "E\x1b&l0O", false, job_language::pcl},
        {"\x1b" "E\x1b(s3B", false, job_language::pcl},
        // Epson's bold at the start is no PCL.
        {"\x1b" "EBold", false, job_language::escp},
        {"\x1b" "E\x1b" "F", false, job_language::escp},
        {"\x1b@Hello", false, job_language::escp},
        // Too short to tell: more is awaited, unless that was all.
        {"%P", false, job_language::undecided},
        {"\x1b" "E", false, job_language::undecided},
        {"\x1b" "E", true, job_language::escp},
        {"%", true, job_language::escp},
        {"", false, job_language::undecided},
    };
    for (const auto& c : cases) {
        // The length is capped at DETECT_BYTES, so a longer start in the table is judged by its
        // first bytes only.
        EXPECT_EQ(detect_language(reinterpret_cast<const uint8_t*>(c.start.data()),
                                  std::min(c.start.size(), DETECT_BYTES), c.complete),
                  c.is)
            << c.start.substr(1);
    }
}

}  // namespace
