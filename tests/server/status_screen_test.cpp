// The status screen as drawn at start-up, read back through video_base.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace {

std::string line(char left, char middle, char right) {
    return std::string(1, left) + std::string(78, middle) + std::string(1, right);
}

// Writes `text` into `s` from 1-based column `col`.
std::string& place(std::string& s, int col, const std::string& text) {
    s.replace(col - 1, text.size(), text);
    return s;
}

std::string base_row(int row) {
    std::string s;
    for (int c = 0; c < 80; ++c) s += static_cast<char>(video_base[((row - 1) * 80 + c) * 2]);
    return s;
}

const char C9 = '\xC9', BB = '\xBB', CD = '\xCD', BA = '\xBA', C8 = '\xC8', BC = '\xBC';
const char C4 = '\xC4', B3 = '\xB3';

class status_screen : public ::testing::Test {
  protected:
    fake_driver driver;
    void SetUp() override { con_attach_screen(); }
};

TEST_F(status_screen, FrameTitleAndHeadings) {
    pc_video_segment(0xB000)[0] = 'M';
    screen_draw();
    ASSERT_EQ(pc_video_segment(0xB800), video_base);
    EXPECT_EQ('M', pc_video_segment(0xB000)[0]) << "the probe leaves the other segment alone";
    EXPECT_EQ(2, screen_cursor_col());
    EXPECT_EQ(1, screen_cursor_row());

    std::string row1 = line(C9, CD, BB);
    EXPECT_EQ(place(row1, 24, " TARVELIN printer server v1.0  (RWZ) "), base_row(1));

    std::string row2 = line(BA, ' ', BA);
    place(row2, 3, "Free List :");
    EXPECT_EQ(place(row2, 43, "Interface type : fakedrv"), base_row(2));

    EXPECT_EQ(line(BA, ' ', BA), base_row(3));
    EXPECT_EQ(line('\xCC', CD, '\xB9'), base_row(4));

    std::string row5 = line(BA, ' ', BA);
    const struct {
        int col;
        const char* text;
    } headings[] = {{3, "port"},  {9, "printer"},   {18, "status"},   {29, "address"}, {42, "rcv"},
                    {46, "name"}, {53, "received"}, {62, "printing"}, {71, "buffered"}};
    for (const auto& h : headings) place(row5, h.col, h.text);
    EXPECT_EQ(row5, base_row(5));

    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(line('\xC7', C4, '\xB6'), base_row(6 + 2 * p));
        std::string row = line(BA, ' ', BA);
        place(row, 3, "lpt" + std::to_string(p + 1));
        place(row, 24, "**:**:**:**:**:**");
        place(row, 43, "+");
        place(row, 55, "  0");
        place(row, 64, "  0");
        place(row, 73, "  0");
        EXPECT_EQ(row, base_row(7 + 2 * p)) << p;
    }
    EXPECT_EQ(line('\xCC', CD, '\xB9'), base_row(12));
    std::string row13 = line(BA, ' ', BA);
    EXPECT_EQ(place(row13, 3, "info"), base_row(13));
    std::string row14 = line(C8, CD, BC);
    EXPECT_EQ(place(row14, 68, "F10 to stop"), base_row(14));
    EXPECT_EQ(std::string(80, ' '), base_row(15));
}

TEST_F(status_screen, HelpBox) {
    screen_draw();
    std::string top = " " + std::string(1, '\xDA') + std::string(76, C4) + '\xBF' + " ";
    std::string bottom = " " + std::string(1, '\xC0') + std::string(76, C4) + '\xD9' + " ";
    const char* texts[] = {
        "   TARVELIN remote print programs",
        "",
        "     - load driver     : lanwake",
        "     - remove driver   : lanhalt",
        "     - redirect a port : redirect lpt1 star [02-60-8c-65-19-78]",
        "     - print a file    : lanspool myfile.txt[/ff] hp [02-60-8c-65-19-78]",
        "     - look at server  : monitor [02-60-8c-65-19-78]",
        "     - start server    : server hp nec star",
    };
    EXPECT_EQ(top, base_row(16));
    for (int r = 17; r <= 24; ++r) {
        std::string row(80, ' ');
        place(row, 1, texts[r - 17]);
        if (r == 18) place(row, 4, std::string(30, C4));
        row[1] = B3;
        row[78] = B3;
        EXPECT_EQ(row, base_row(r)) << r;
    }
    EXPECT_EQ(bottom, base_row(25));
}

// Only the text lines write column 1; nothing writes column 80, so nothing scrolls.
TEST_F(status_screen, HelpBoxLeavesColumnEightyAlone) {
    screen_draw();
    uint8_t* cells = pc_video_segment(0xB800);
    for (int r = 16; r <= 25; ++r) {
        cells[((r - 1) * 80) * 2] = '<';
        cells[((r - 1) * 80 + 79) * 2] = '>';
    }
    std::string row1 = base_row(1);
    help_box();
    for (int r = 16; r <= 25; ++r) {
        if (r == 16 || r == 25) {
            EXPECT_EQ('<', base_row(r)[0]) << r;
        }
        EXPECT_EQ('>', base_row(r)[79]) << r;
    }
    EXPECT_EQ(row1, base_row(1)) << "no scroll";
}

std::string screen_row(int row) {
    std::string s;
    for (int c = 0; c < 80; ++c)
        s += static_cast<char>(pc_video_segment(0xB800)[((row - 1) * 80 + c) * 2]);
    return s;
}

TEST_F(status_screen, DriverInfoFailingHandsItsCodeBackAndDrawsNoMore) {
    driver.fail(PD_DRIVER_INFO, NO_INTERFACE);
    video_base = nullptr;
    EXPECT_EQ(screen_draw(), NO_INTERFACE);
    std::string row15(80, ' ');
    EXPECT_EQ(place(row15, 1, "Error : no_interface"), screen_row(15));
    EXPECT_EQ(std::string(80, ' '), screen_row(16)) << "the help box was drawn";
    EXPECT_EQ(line(C8, CD, BC), screen_row(14)) << "drawn past the failure";
    EXPECT_EQ(video_base, nullptr);
    EXPECT_EQ(1, screen_cursor_col());
    EXPECT_EQ(16, screen_cursor_row());
}

}  // namespace
