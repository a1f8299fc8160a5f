// The status screen: the frame, labels and starting values of rows 1 to 14, the help
// box of rows 16 to 25, the search for the text video memory, and every value written
// into those cells later.
#include "server/status_screen.h"

#include "console/conio.h"
#include "net/pd.h"
#include "net/pd_helpers.h"
#include "pc/screen.h"
#include "pc/std_output.h"
#include "proto/ports.h"
#include "server/outside_text.h"
#include "server/shared_state.h"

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
// INTERFACE_COL 43 plus the 17 characters of the label gives column 60; 20 characters then end at
// column 79, just before the frame.
constexpr int DRIVER_NAME_MAX = 20;  // characters from column 60 up to the frame
const char* const NO_OWNER = "**:**:**:**:**:**";
const char* const STOP_QUESTION = "There are still running jobs. Terminate  (y/n) ? ";

// The text goes through "%s", so a per cent sign in it is printed and not taken as a format.
void put_at(int col, int row, const char* text) {
    con_goto(col, row);
    out_printf("%s", text);
}

void repeat(char c, int n) {
    for (int i = 0; i < n; ++i) con_putc(c);
}

// A whole line of the frame from column 1 to 80.
void frame_line(int row, char left, char middle, char right) {
    // One corner, 78 middle characters and one corner fill the 80 columns exactly.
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
    // Written over the top line just drawn, so it has to follow frame_line.
    put_at(24, 1, " TARVELIN printer server v1.0  (RWZ) ");
    frame_sides(2);
    frame_sides(3);
    frame_line(4, DBL_TEE_LEFT, DBL_HORIZONTAL, DBL_TEE_RIGHT);
    frame_sides(5);
    for (int p = 0; p < PORT_COUNT; ++p) {
        // The separators fall on rows 6, 8 and 10, each directly above its port's row 7, 9 or 11;
        // the double line of row 12 closes the block.
        frame_line(port_row(p) - 1, MIX_TEE_LEFT, SGL_HORIZONTAL, MIX_TEE_RIGHT);
        frame_sides(port_row(p));
    }
    frame_line(12, DBL_TEE_LEFT, DBL_HORIZONTAL, DBL_TEE_RIGHT);
    frame_sides(13);
    frame_line(14, DBL_BOTTOM_LEFT, DBL_HORIZONTAL, DBL_BOTTOM_RIGHT);
}

void draw_texts() {
    put_at(3, port_row(0), "lpt1");
    put_at(3, port_row(1), "lpt2");
    put_at(3, port_row(2), "lpt3");
    put_at(3, MESSAGE_ROW, "info");
    put_at(3, COUNTS_ROW, "Free List :");
    // The placeholder is 17 characters long and fills columns 24 to 40, clear of the receive mark
    // in column 43.
    for (int p = 0; p < PORT_COUNT; ++p) put_at(OWNER_COL, port_row(p), NO_OWNER);
    put_at(3, 5, "port");
    put_at(9, 5, "printer");
    put_at(18, 5, "status");
    put_at(29, 5, "address");
    put_at(42, 5, "rcv");
    put_at(46, 5, "name");
    put_at(53, 5, "received");
    put_at(62, 5, "printing");
    put_at(71, 5, "buffered");
    for (int p = 0; p < PORT_COUNT; ++p) {
        put_at(RECEIVED_COL, port_row(p), "  0");
        put_at(PRINTING_COL, port_row(p), "  0");
        put_at(BUFFERED_COL, port_row(p), "  0");
    }
    for (int p = 0; p < PORT_COUNT; ++p) put_at(RECEIVE_MARK_COL, port_row(p), "+");
}

}  // namespace

// The frame and labels are drawn before the driver is asked, so an error is shown on a finished
// screen. That early return skips the help box and video_detect, and video_base then keeps the
// value it had.
uint16_t screen_draw() {
    con_clear();
    draw_frame();
    draw_texts();
    pd_info info{};
    if (uint16_t err = driver_info(&info)) {
        con_goto(1, OPERATOR_ROW);
        out_printf("Error : %s\n", pd_error_name(err));
        return err;
    }
    con_goto(INTERFACE_COL, COUNTS_ROW);
    // Cut at the frame line; a long driver name would otherwise run into row 3.
    out_printf("Interface type : %.*s", DRIVER_NAME_MAX, info.driver_name ? info.driver_name : "");
    // Lies on the bottom frame line, which must be drawn first; its 11 characters take columns 68
    // to 78 and leave the corner in column 80.
    put_at(68, 14, "F10 to stop");
    help_box();
    video_detect();
    return 0;
}

// The text comes first and the box around it second, because the leading blanks of the text run
// across column 2, where the left side belongs. The heading takes row 17, the rule row 18 and the
// six commands rows 19 to 24.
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
    // No newline here: this is row 24, the last one inside the box.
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
    // The corner in column 2, 76 line characters and the corner in column 79 leave column 80
    // untouched, so the cursor does not run past the end of the screen's last row.
    con_goto(2, 25);
    con_putc(SGL_BOTTOM_LEFT);
    repeat(SGL_HORIZONTAL, 76);
    con_putc(SGL_BOTTOM_RIGHT);
}

// Finds the active text memory by trial: a '0' is printed at the top left through the console, and
// if the first byte of the mono segment then reads '0', that segment is taken, otherwise the
// colour one. reply_screen later copies the screen from video_base.
void video_detect() {
    uint8_t* mono = pc_video_segment(MONO_SEGMENT);
    uint8_t* colour = pc_video_segment(COLOUR_SEGMENT);
    // Both bytes must be saved before the '0' is printed, since it is not yet known which of them
    // it will overwrite.
    uint8_t kept_mono = mono[0];
    uint8_t kept_colour = colour[0];
    con_goto(1, 1);
    con_putc('0');
    if (mono[0] == '0') {
        video_base = mono;
        // Puts the frame's corner character back where the '0' went; the other segment needs no
        // repair.
        mono[0] = kept_mono;
    } else {
        video_base = colour;
        colour[0] = kept_colour;
    }
}

void show_free_count(uint16_t free_count) {
    con_goto(FREE_COUNT_COL, COUNTS_ROW);
    con_put3(free_count);
}

void show_buffer_total(uint16_t total) {
    con_goto(TOTAL_COL, COUNTS_ROW);
    out_printf("Buffers : ");
    con_put3(total);
}

// The newline moves the cursor off row 3, unlike in show_new_handle, so what is printed next
// without a con_goto lands elsewhere.
void show_handle(uint16_t handle) {
    con_goto(HANDLE_COL, FIXED_ROW);
    out_printf("Handle    : %d\n", handle);
}

// Five places hold the largest 16-bit handle, 65535; a 7 written over 12345 prints the 7 and four
// blanks.
void show_new_handle(uint16_t handle) {
    con_goto(HANDLE_COL, FIXED_ROW);
    out_printf("Handle    : %-5d", handle);
}

void show_station_address(const uint8_t* address) {
    con_goto(ADDRESS_COL, FIXED_ROW);
    out_printf("Server address : ");
    print_addr(address);
}

// "Load : " is 7 characters, so XXX starts at column 26 + 7 = 33, which is LOAD_COL. show_load
// replaces just these three places and relies on the per cent sign drawn here.
void show_load_label() {
    con_goto(LOAD_LABEL_COL, FIXED_ROW);
    out_printf("Load : XXX %%");
}

namespace {
// Stays 0 until the first show_load.
uint16_t load_shown = 0;
}  // namespace

uint16_t shown_load() {
    return load_shown;
}

void show_load(uint16_t percent) {
    load_shown = percent;
    con_goto(LOAD_COL, FIXED_ROW);
    con_put3(percent);
}

// The limit of 10 is the distance from column 10 to the status word in column 20.
void show_printer_name(int port, const char* name) {
    con_goto(PRINTER_NAME_COL, port_row(port));
    put_plain(name, PRINTER_NAME_MAX);
}

void show_status(int port, status_word word) {
    con_goto(STATUS_COL, port_row(port));
    out_printf("%s", word == status_word::on ? "on " : word == status_word::off ? "off" : "out");
}

void show_owner(int port, const uint8_t* address) {
    con_goto(OWNER_COL, port_row(port));
    print_addr(address);
}

void show_no_owner(int port) {
    con_goto(OWNER_COL, port_row(port));
    out_printf("%s", NO_OWNER);
}

void show_owner_name(int port, const char* name) {
    con_goto(OWNER_NAME_COL, port_row(port));
    // The cast is needed because a * width is read as an int, while OWNER_NAME_MAX is a size_t.
    out_printf("%*s", static_cast<int>(OWNER_NAME_MAX), "");
    // Clearing moved the cursor, so it has to go back before the name is written.
    con_goto(OWNER_NAME_COL, port_row(port));
    put_plain(name, OWNER_NAME_MAX);
}

// Only the value 1 gives '+'; any other, not just 0, shows '-'.
void show_receive_mark(int port, uint16_t may_receive) {
    con_goto(RECEIVE_MARK_COL, port_row(port));
    con_putc(may_receive == 1 ? '+' : '-');
}

void show_received_seq(int port, uint32_t seq) {
    con_goto(RECEIVED_COL, port_row(port));
    // The remainder is taken before the cast to 16 bits: 70000 shows 0, whereas casting first
    // would give 4464 and show 464.
    con_put3(static_cast<uint16_t>(seq % 1000));
}

// The mark has no con_goto of its own: it goes where the three digits from column 55 leave the
// cursor, column 58.
void show_received_seq(int port, uint32_t seq, char mark) {
    show_received_seq(port, seq);
    con_putc(mark);
}

void show_printing_seq(int port, uint32_t seq) {
    con_goto(PRINTING_COL, port_row(port));
    con_put3(static_cast<uint16_t>(seq % 1000));
}

void show_buffered(int port, int16_t buffered) {
    con_goto(BUFFERED_COL, port_row(port));
    con_put3(static_cast<uint16_t>(buffered));
}

void show_message_start() {
    con_goto(MESSAGE_COL, MESSAGE_ROW);
}

// The counts are not padded, so a shorter line leaves the tail of a longer one standing. The casts
// match %lu, as uint32_t need not be an unsigned long.
void show_byte_counts(const char* const names[PORT_COUNT], const uint32_t counts[PORT_COUNT]) {
    con_goto(1, OPERATOR_ROW);
    out_printf("  Bytes received   %s: %lu     %s: %lu     %s: %lu", names[0],
               static_cast<unsigned long>(counts[0]), names[1],
               static_cast<unsigned long>(counts[1]), names[2],
               static_cast<unsigned long>(counts[2]));
}

void show_stop_question() {
    con_goto(1, OPERATOR_ROW);
    out_printf("%s", STOP_QUESTION);
}

// The caller must pass at least the length of the text to be removed; the stop question, for one,
// has 49 characters.
void clear_operator_row(int columns) {
    con_goto(1, OPERATOR_ROW);
    out_printf("%*s", columns, "");
}

void show_terminated() {
    con_goto(1, OPERATOR_ROW);
    out_printf("Server terminated.");
}
