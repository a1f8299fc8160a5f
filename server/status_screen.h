// The status screen: every cell the server writes, in one view.
//
// screen_draw lays out rows 1 to 14 once at start-up (the frame, the labels, the column
// headings and the ports' first values), then the help box of rows 16 to 25, and finds
// the text video memory. While the server runs, the other parts change the values in
// their cells only through the operations below, each named for what it shows: the
// dispatcher, the port table, the main loop and the keys call them in the order the
// screen must be written. Row 13 is the message line (server/message_line.h), row 15
// the operator's row.
//
// Every operation writes at the console's cursor (console/conio.h) and leaves it behind
// what it wrote, as the screen's code always did: the refusal of the registration is
// printed where lpt3's status word left it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/ports.h"

// The cells: columns and rows, 1-based from the top left.
inline constexpr int FREE_COUNT_COL = 16;  // free buffers, row 2
inline constexpr int TOTAL_COL = 23;       // "Buffers : " and the total, row 2
inline constexpr int INTERFACE_COL = 43;   // "Interface type : ", row 2
inline constexpr int HANDLE_COL = 3;       // "Handle    : ", row 3
inline constexpr int LOAD_LABEL_COL = 26;  // "Load : XXX %", row 3
inline constexpr int LOAD_COL = 33;        // the load in per cent, row 3
inline constexpr int ADDRESS_COL = 43;     // "Server address : ", row 3
inline constexpr int COUNTS_ROW = 2;
inline constexpr int FIXED_ROW = 3;

// Columns of a port's row.
inline constexpr int PRINTER_NAME_COL = 10;
inline constexpr int STATUS_COL = 20;
inline constexpr int OWNER_COL = 24;  // the reserving station's address
inline constexpr int RECEIVE_MARK_COL = 43;
inline constexpr int OWNER_NAME_COL = 46;
inline constexpr int RECEIVED_COL = 55;  // sequence number; the repeat mark follows at 58
inline constexpr int PRINTING_COL = 64;
inline constexpr int BUFFERED_COL = 73;

inline constexpr int MESSAGE_COL = 20;
inline constexpr int MESSAGE_ROW = 13;
inline constexpr int MESSAGE_LAST_COL = 79;  // column 80 is the frame line
inline constexpr int OPERATOR_ROW = 15;

inline constexpr std::size_t PRINTER_NAME_MAX = 10;  // characters of the name column
inline constexpr std::size_t OWNER_NAME_MAX = 10;    // characters of the owner's name

// lpt1 row 7, lpt2 row 9, lpt3 row 11.
inline constexpr int port_row(int port) {
    return 7 + 2 * port;
}

// 0 once drawn; else driver_info's error code, after the error line on row 15. The
// caller then ends the program, with the screen as it stands and exit status 1.
uint16_t screen_draw();
void help_box();
void video_detect();

// Row 2 and 3.
void show_free_count(uint16_t free_count);
void show_buffer_total(uint16_t total);  // "Buffers : " and the total
void show_handle(uint16_t handle);       // "Handle    : %d\n"
// A driver that came back: its handle over the old one, padded so no digit is left.
void show_new_handle(uint16_t handle);
void show_station_address(const uint8_t* address);
void show_load_label();  // "Load : XXX %"
void show_load(uint16_t percent);
uint16_t shown_load();  // the load last shown, for the web page

// A port's row, port 0..2.
enum class status_word { on, off, out };  // "on ", "off", "out": each covers the others
void show_printer_name(int port, const char* name);
void show_status(int port, status_word word);
void show_owner(int port, const uint8_t* address);
void show_no_owner(int port);                            // "**:**:**:**:**:**"
void show_owner_name(int port, const char* name);        // the column cleared, then the name
void show_receive_mark(int port, uint16_t may_receive);  // "+" or "-"
void show_received_seq(int port, uint32_t seq);          // modulo 1000
void show_received_seq(int port, uint32_t seq, char mark);
void show_printing_seq(int port, uint32_t seq);  // modulo 1000
void show_buffered(int port, int16_t buffered);

// The message line: the cursor to its start (server/message_line.h writes the rest).
void show_message_start();

// The operator's row.
void show_byte_counts(const char* const names[PORT_COUNT], const uint32_t counts[PORT_COUNT]);
void show_stop_question();
void clear_operator_row(int columns);  // blanks from column 1
void show_terminated();                // "Server terminated."
