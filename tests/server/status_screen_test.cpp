// The status screen as drawn at start-up, read back through video_base.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace {

// A full screen row: 1 + 78 + 1 = 80 characters.
std::string line(char left, char middle, char right) {
    return std::string(1, left) + std::string(78, middle) + std::string(1, right);
}

// Writes `text` into `s` from 1-based column `col`.
std::string& place(std::string& s, int col, const std::string& text) {
    // Column 1 is index 0. As many characters go as come, so the row stays 80 long; text running
    // past column 80 would lengthen it and fail the comparison. The string itself is changed, also
    // when the call stands inside an EXPECT_EQ.
    s.replace(col - 1, text.size(), text);
    return s;
}

// Each cell is a character byte followed by an attribute byte, hence the factor 2. It reads
// through video_base, so it can be used only after a screen_draw() that has set it.
std::string base_row(int row) {
    std::string s;
    for (int c = 0; c < 80; ++c) s += static_cast<char>(video_base[((row - 1) * 80 + c) * 2]);
    return s;
}

// Box-drawing characters of code page 437, each named by its code. They are plain char so that
// they compare equal to the characters of a std::string.
const char C9 = '\xC9', BB = '\xBB', CD = '\xCD', BA = '\xBA', C8 = '\xC8', BC = '\xBC';
const char C4 = '\xC4', B3 = '\xB3';

// The driver is part of the fixture because screen_draw() asks it for the interface shown in row
// 2.
class status_screen : public ::testing::Test {
  protected:
    fake_driver driver;
    void SetUp() override { con_attach_screen(); }
};

TEST_F(status_screen, FrameTitleAndHeadings) {
    pc_video_segment(0xB000)[0] = 'M';
    screen_draw();
    // Fatal on failure, since every base_row() below reads through this pointer.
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

    // Each port has a rule and then its value row: rows 6 and 7 for lpt1, 8 and 9 for lpt2, 10 and
    // 11 for lpt3.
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
    // The box is two columns narrower than the screen: blank, corner, 76 characters, corner and
    // blank make 80.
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
        // The order matters: the text goes in first, and the side lines at columns 2 and 79 are
        // then set over its leading blanks. Row 18 has no text of its own and takes a rule of 30,
        // just the length of the title above it.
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
        // Marks are put over the drawn box before it is drawn again, so any write to these columns
        // shows. Column 1 is checked only in the top and bottom rows.
        cells[((r - 1) * 80) * 2] = '<';
        cells[((r - 1) * 80 + 79) * 2] = '>';
    }
    // Writing the last column of row 25 could scroll the screen, and a scroll would move row 2 up
    // into row 1.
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

// Each operation writes its own cell and no other, and leaves the cursor behind it.
TEST_F(status_screen, EachValueGoesToItsOwnCell) {
    const uint8_t address[6] = {0x02, 0x60, 0x8C, 0x65, 0x19, 0x78};
    const char* names[3] = {"HP", "---", "STAR"};
    const uint32_t counts[3] = {70000, 0, 4294967295u};
    // Each case gives the call, the 1-based cell it must write and the exact text. Port p has row
    // 7 + 2 * p. Sequence numbers show their last three digits in a field of three: 123456 gives
    // 456, and 1000 gives a 0 after two blanks. A printer name is cut to ten characters, with a
    // control byte shown as a question mark.
    const struct {
        const char* name;
        std::function<void()> show;
        int row, col;
        std::string text;
    } cases[] = {
        {"free count", [] { show_free_count(42); }, 2, 16, " 42"},
        {"buffer total", [] { show_buffer_total(300); }, 2, 23, "Buffers : 300"},
        {"handle", [] { show_handle(7); }, 3, 3, "Handle    : 7"},
        {"station address", [&] { show_station_address(address); }, 3, 43,
         "Server address : 02:60:8c:65:19:78"},
        {"load label", [] { show_load_label(); }, 3, 26, "Load : XXX %"},
        {"load", [] { show_load(75); }, 3, 33, " 75"},
        {"printer name", [] { show_printer_name(1, "LASER\x01JET12"); }, 9, 10, "LASER?JET1"},
        {"status on", [] { show_status(0, status_word::on); }, 7, 20, "on "},
        {"status off", [] { show_status(1, status_word::off); }, 9, 20, "off"},
        {"status out", [] { show_status(2, status_word::out); }, 11, 20, "out"},
        {"owner", [&] { show_owner(2, address); }, 11, 24, "02:60:8c:65:19:78"},
        {"owner name", [] { show_owner_name(0, "star"); }, 7, 46, "star"},
        {"receive mark", [] { show_receive_mark(1, 0); }, 9, 43, "-"},
        {"received seq", [] { show_received_seq(0, 123456); }, 7, 55, "456"},
        {"received seq and mark", [] { show_received_seq(2, 1000, '+'); }, 11, 55, "  0+"},
        {"printing seq", [] { show_printing_seq(1, 4294967295u); }, 9, 64, "295"},
        {"buffered", [] { show_buffered(2, 17); }, 11, 73, " 17"},
        {"byte counts", [&] { show_byte_counts(names, counts); }, 15, 1,
         "  Bytes received   HP: 70000     ---: 0     STAR: 4294967295"},
        {"stop question", [] { show_stop_question(); }, 15, 1,
         "There are still running jobs. Terminate  (y/n) ? "},
        {"terminated", [] { show_terminated(); }, 15, 1, "Server terminated."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh screen for each case, so nothing left by the case before can hide a missing
        // write or pass for a wrong one.
        screen_draw();
        std::vector<std::string> before;
        for (int r = 1; r <= 25; ++r) before.push_back(screen_row(r));
        c.show();
        for (int r = 1; r <= 25; ++r) {
            std::string expect = before[r - 1];
            // Only the case's own cell changes in the expected picture; all 25 rows are compared,
            // so a stray write anywhere fails.
            if (r == c.row) expect.replace(c.col - 1, c.text.size(), c.text);
            EXPECT_EQ(expect, screen_row(r)) << "row " << r;
        }
        // The handle's line ends with a line end, as the start-up writes it.
        bool line_end = c.name == std::string("handle");
        // The cursor must stand right after the text, for instance at column 19 after three
        // characters from column 16. The handle's line end puts it at column 1 of the next row
        // instead.
        EXPECT_EQ(line_end ? 1 : c.col + static_cast<int>(c.text.size()), screen_cursor_col());
        EXPECT_EQ(line_end ? c.row + 1 : c.row, screen_cursor_row());
    }
}

// A new owner's name clears the whole column first; the clearing leaves the frame alone.
TEST_F(status_screen, AShorterOwnerNameLeavesNothingOfTheLongerOne) {
    screen_draw();
    // Thirteen characters are cut to the ten of the column, which starts at column 46, index 45.
    // The shorter name then has to blank out the other eight.
    show_owner_name(1, "laserjet12345");
    EXPECT_EQ("laserjet12", screen_row(9).substr(45, 10));
    show_owner_name(1, "hp");
    EXPECT_EQ("hp        ", screen_row(9).substr(45, 10));
    show_message_start();
    EXPECT_EQ(20, screen_cursor_col());
    EXPECT_EQ(13, screen_cursor_row());
    clear_operator_row(49);
    EXPECT_EQ(std::string(80, ' '), screen_row(15));
}

TEST_F(status_screen, DriverInfoFailingHandsItsCodeBackAndDrawsNoMore) {
    driver.fail(PD_DRIVER_INFO, NO_INTERFACE);
    // Cleared beforehand, so that the null at the end proves that screen_draw() returned before
    // setting it. For the same reason this test reads rows with screen_row() and not base_row().
    video_base = nullptr;
    EXPECT_EQ(screen_draw(), NO_INTERFACE);
    std::string row15(80, ' ');
    EXPECT_EQ(place(row15, 1, "Error : no_interface"), screen_row(15));
    EXPECT_EQ(std::string(80, ' '), screen_row(16)) << "the help box was drawn";
    // Row 14 still lacks its F10 text, which shows that the driver is asked after the frame is
    // drawn but before that text.
    EXPECT_EQ(line(C8, CD, BC), screen_row(14)) << "drawn past the failure";
    EXPECT_EQ(video_base, nullptr);
    // The error text ends its line, so the cursor is at the start of row 16.
    EXPECT_EQ(1, screen_cursor_col());
    EXPECT_EQ(16, screen_cursor_row());
}

}  // namespace
