// The status screen: the frame, labels and starting values of rows 1 to 14, the help
// box of rows 16 to 25, and the search for the text video memory.
#include "server/status_screen.h"

#include "console/conio.h"
#include "net/pd.h"
#include "net/pd_helpers.h"
#include "pc/out.h"
#include "pc/screen.h"
#include "server/globals.h"
#include "server/ports.h"

namespace {

// Code page 437 frame characters.
constexpr char DBL_TOP_LEFT = static_cast<char>(0xC9);
constexpr char DBL_TOP_RIGHT = static_cast<char>(0xBB);
constexpr char DBL_BOTTOM_LEFT = static_cast<char>(0xC8);
constexpr char DBL_BOTTOM_RIGHT = static_cast<char>(0xBC);
constexpr char DBL_HORIZONTAL = static_cast<char>(0xCD);
constexpr char DBL_VERTICAL = static_cast<char>(0xBA);
constexpr char DBL_TEE_LEFT = static_cast<char>(0xCC);
constexpr char DBL_TEE_RIGHT = static_cast<char>(0xB9);
constexpr char MIX_TEE_LEFT = static_cast<char>(0xC7);
constexpr char MIX_TEE_RIGHT = static_cast<char>(0xB6);
constexpr char SGL_HORIZONTAL = static_cast<char>(0xC4);
constexpr char SGL_VERTICAL = static_cast<char>(0xB3);
constexpr char SGL_TOP_LEFT = static_cast<char>(0xDA);
constexpr char SGL_TOP_RIGHT = static_cast<char>(0xBF);
constexpr char SGL_BOTTOM_LEFT = static_cast<char>(0xC0);
constexpr char SGL_BOTTOM_RIGHT = static_cast<char>(0xD9);

constexpr uint16_t MONO_SEGMENT = 0xB000;
constexpr uint16_t COLOUR_SEGMENT = 0xB800;
constexpr int DRIVER_NAME_MAX = 20;  // characters from column 60 up to the frame

void put_at(int col, int row, const char* text) {
    con_goto(col, row);
    out_printf("%s", text);
}

void repeat(char c, int n) {
    for (int i = 0; i < n; ++i) con_putc(c);
}

// A whole line of the frame from column 1 to 80.
void frame_line(int row, char left, char middle, char right) {
    con_goto(1, row);
    con_putc(left);
    repeat(middle, 78);
    con_putc(right);
}

void frame_sides(int row) {
    con_goto(1, row);
    con_putc(DBL_VERTICAL);
    con_goto(80, row);
    con_putc(DBL_VERTICAL);
}

void draw_frame() {
    frame_line(1, DBL_TOP_LEFT, DBL_HORIZONTAL, DBL_TOP_RIGHT);
    put_at(24, 1, " TARVELIN printer server v1.0  (RWZ) ");
    frame_sides(2);
    frame_sides(3);
    frame_line(4, DBL_TEE_LEFT, DBL_HORIZONTAL, DBL_TEE_RIGHT);
    frame_sides(5);
    for (int p = 0; p < 3; ++p) {
        frame_line(port_row(p) - 1, MIX_TEE_LEFT, SGL_HORIZONTAL, MIX_TEE_RIGHT);
        frame_sides(port_row(p));
    }
    frame_line(12, DBL_TEE_LEFT, DBL_HORIZONTAL, DBL_TEE_RIGHT);
    frame_sides(13);
    frame_line(14, DBL_BOTTOM_LEFT, DBL_HORIZONTAL, DBL_BOTTOM_RIGHT);
}

void draw_texts() {
    put_at(3, 7, "lpt1");
    put_at(3, 9, "lpt2");
    put_at(3, 11, "lpt3");
    put_at(3, 13, "info");
    put_at(3, 2, "Free List :");
    for (int p = 0; p < 3; ++p) put_at(24, port_row(p), "**:**:**:**:**:**");
    put_at(3, 5, "port");
    put_at(9, 5, "printer");
    put_at(18, 5, "status");
    put_at(29, 5, "address");
    put_at(42, 5, "rcv");
    put_at(46, 5, "name");
    put_at(53, 5, "received");
    put_at(62, 5, "printing");
    put_at(71, 5, "buffered");
    for (int p = 0; p < 3; ++p) {
        put_at(55, port_row(p), "  0");
        put_at(64, port_row(p), "  0");
        put_at(73, port_row(p), "  0");
    }
    for (int p = 0; p < 3; ++p) put_at(43, port_row(p), "+");
}

}  // namespace

uint16_t screen_draw() {
    con_clear();
    draw_frame();
    draw_texts();
    pd_info info{};
    if (uint16_t err = driver_info(&info)) {
        con_goto(1, 15);
        out_printf("Error : %s\n", pd_error_name(err));
        return err;
    }
    con_goto(43, 2);
    // Cut at the frame line; a long driver name would otherwise run into row 3.
    out_printf("Interface type : %.*s", DRIVER_NAME_MAX, info.driver_name ? info.driver_name : "");
    put_at(68, 14, "F10 to stop");
    help_box();
    video_detect();
    return 0;
}

void help_box() {
    con_goto(1, 17);
    out_printf("   TARVELIN remote print programs\n   ");
    repeat(SGL_HORIZONTAL, 30);
    out_printf("\n");
    out_printf("     - load driver     : lanwake\n");
    out_printf("     - remove driver   : lanhalt\n");
    out_printf("     - redirect a port : redirect lpt1 star [02-60-8c-65-19-78]\n");
    out_printf("     - print a file    : lanspool myfile.txt[/ff] hp %s\n", "[02-60-8c-65-19-78]");
    out_printf("     - look at server  : monitor [02-60-8c-65-19-78]\n");
    out_printf("     - start server    : server hp nec star");

    con_goto(2, 16);
    con_putc(SGL_TOP_LEFT);
    repeat(SGL_HORIZONTAL, 76);
    con_putc(SGL_TOP_RIGHT);
    for (int row = 17; row <= 24; ++row) {
        con_goto(2, row);
        con_putc(SGL_VERTICAL);
        con_goto(79, row);
        con_putc(SGL_VERTICAL);
    }
    con_goto(2, 25);
    con_putc(SGL_BOTTOM_LEFT);
    repeat(SGL_HORIZONTAL, 76);
    con_putc(SGL_BOTTOM_RIGHT);
}

void video_detect() {
    uint8_t* mono = pc_video_segment(MONO_SEGMENT);
    uint8_t* colour = pc_video_segment(COLOUR_SEGMENT);
    uint8_t kept_mono = mono[0];
    uint8_t kept_colour = colour[0];
    con_goto(1, 1);
    con_putc('0');
    if (mono[0] == '0') {
        video_base = mono;
        mono[0] = kept_mono;
    } else {
        video_base = colour;
        colour[0] = kept_colour;
    }
}
