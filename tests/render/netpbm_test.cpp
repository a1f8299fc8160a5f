// Graphics against an independent generator: Debian's netpbm turns a test bitmap (a
// frame around a fixed-seed pattern) into ESC/P and ESC/P2; our PDF of its output,
// rendered back by pdftoppm, must show the bitmap dot for dot (each dot's centre).
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "tests/render/render_support.h"

namespace {

constexpr int W = 203, H = 61;  // neither a whole number of bytes nor of bands

std::vector<std::vector<bool>> test_bitmap() {
    std::mt19937 rng(20260425);
    std::bernoulli_distribution coin(0.5);
    std::vector<std::vector<bool>> b(H, std::vector<bool>(W));
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x)
            b[y][x] = x == 0 || y == 0 || x == W - 1 || y == H - 1 || coin(rng);
    }
    return b;
}

void write_pbm(const std::string& path, const std::vector<std::vector<bool>>& b) {
    std::ofstream f(path);
    f << "P1\n" << W << " " << H << "\n";
    for (const auto& row : b) {
        for (bool on : row) f << (on ? "1 " : "0 ");
        f << "\n";
    }
}

struct generator {
    std::string command;
    render_emulation emulation;
    int dpi_x, dpi_y;
};

class netpbm : public testing::TestWithParam<generator> {};

TEST_P(netpbm, our_pdf_shows_the_bitmap_dot_for_dot) {
    const generator& g = GetParam();
    std::string tool = g.command.substr(0, g.command.find(' '));
    if (!have_program(tool) || !have_program("pdftoppm"))
        GTEST_SKIP() << tool << " or pdftoppm is not installed (Debian netpbm, poppler-utils)";
    std::string dir = temp_dir();
    auto bitmap = test_bitmap();
    write_pbm(dir + "/in.pbm", bitmap);
    int st = -1;
    std::string job = run_command(g.command + " " + dir + "/in.pbm", &st);
    ASSERT_EQ(st, 0) << g.command;
    ASSERT_FALSE(job.empty());
    render_setup setup;
    setup.emulation = g.emulation;
    ASSERT_EQ(render_to_pdf(job, setup, PAPER_A4, dir + "/out.pdf"), "");
    EXPECT_EQ(pdf_pages(dir + "/out.pdf"), 1);

    // Four pixels or more a dot; the crop starts at the printable line's left end.
    int r = 4 * std::max(g.dpi_x, g.dpi_y);
    int x0 = static_cast<int>(PAGE_LEFT_PT * r / 72);
    grey_image img = pdf_pixels(dir + "/out.pdf", 1, r, x0, 0, W * r / g.dpi_x + 8,
                                H * r / g.dpi_y + 8);
    ASSERT_GT(img.width, 0);
    int wrong = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            int px = static_cast<int>((x + 0.5) * r / g.dpi_x);
            int py = static_cast<int>((y + 0.5) * r / g.dpi_y);
            bool black = img.at(px, py) < 128;
            if (black != bitmap[y][x] && ++wrong <= 5)
                ADD_FAILURE() << "dot " << x << "," << y << " is " << (black ? "black" : "white");
        }
    }
    EXPECT_EQ(wrong, 0);
    // And nothing beyond the bitmap: the row and column after it are white.
    for (int x = 0; x < W; ++x)
        EXPECT_GE(img.at(static_cast<int>((x + 0.5) * r / g.dpi_x),
                         static_cast<int>((H + 0.5) * r / g.dpi_y)),
                  128);
    run_command("rm -rf " + dir);
}

INSTANTIATE_TEST_SUITE_P(
    generators, netpbm,
    testing::Values(generator{"pbmtoepson -protocol=escp9 -dpi=60", render_emulation::fx, 60, 72},
                    generator{"pbmtoepson -protocol=escp9 -dpi=72", render_emulation::fx, 72, 72},
                    generator{"pbmtoepson -protocol=escp9 -dpi=120", render_emulation::fx, 120, 72},
                    generator{"pbmtoepson -protocol=escp9 -dpi=240", render_emulation::fx, 240, 72},
                    generator{"pbmtoepson -protocol=escp", render_emulation::lq, 90, 60},
                    generator{"pbmtoescp2 -resolution=180", render_emulation::lq, 180, 180},
                    generator{"pbmtoescp2 -resolution=360", render_emulation::lq, 360, 360},
                    generator{"pbmtoescp2 -resolution=360 -compress=0", render_emulation::lq, 360,
                              360}),
    [](const testing::TestParamInfo<generator>& i) {
        std::string n;
        for (char c : i.param.command)
            n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

}  // namespace
