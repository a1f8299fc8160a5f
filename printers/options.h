// The options of a printer's device text after "?", CUPS-style: idle=SECONDS, ff=0|1,
// charset=cp437|cp850|none, format=MIME, mode=OCTAL, emulate=fx|lq|ibm|text|raw|auto,
// paper=a4|letter|legal|wide, autolf=0|1, joined by "&". Parsed from a string, so the
// fuzz target and the tests need no printer.
//
// Each option is one row of printer_option_keys: its key, how the usage text shows its
// values, its reader, and what a value asks of the printer. Which printer forms take
// which options is in the rows of printers/schemes.h. A new option is a field here, a
// row in options.cpp, and its bit in the schemes that take it.
#pragma once

#include <span>
#include <string>
#include <string_view>

enum class printer_charset : unsigned char { unset, none, cp437, cp850 };

// What a printer makes of a job's bytes: the bytes as they are, or a PDF rendered in one
// of the printer languages, or (detect, emulate=auto) what the job's start says it is.
enum class printer_emulation : unsigned char { unset, raw, fx, lq, ibm, text, detect };

struct printer_options {
    int idle_s = 10;  // a job ends after this long without data
    bool ff = false;  // end each job with a form feed unless it ends with one
    printer_charset charset = printer_charset::unset;  // unset: the form's default
    std::string format;                                // empty: application/octet-stream
    unsigned mode = 0600;  // of the output files it creates: print data is people's documents
    printer_emulation emulate = printer_emulation::unset;  // unset: the form's default
    std::string paper;    // a4, letter, legal, wide; empty: $PAPERSIZE, /etc/papersize
    bool autolf = false;  // CR also feeds a line
};

inline constexpr int IDLE_MAX_S = 86400;

// The options as bits, for the printer forms that take them.
inline constexpr unsigned OPTION_IDLE = 1u << 0;
inline constexpr unsigned OPTION_FF = 1u << 1;
inline constexpr unsigned OPTION_CHARSET = 1u << 2;
inline constexpr unsigned OPTION_FORMAT = 1u << 3;
inline constexpr unsigned OPTION_MODE = 1u << 4;
inline constexpr unsigned OPTION_EMULATE = 1u << 5;
inline constexpr unsigned OPTION_PAPER = 1u << 6;
inline constexpr unsigned OPTION_AUTOLF = 1u << 7;

struct printer_option_key {
    std::string_view key;     // "idle"
    std::string_view values;  // as the usage text shows them: "SECONDS"
    unsigned bit;
    // Reads `value` into `o`: empty, else the error ("idle=0: expected ...").
    std::string (*read)(std::string_view value, printer_options& o);
    // Whether `o` asks something of it that a form without the option cannot do
    // (ff=0 asks nothing).
    bool (*asked)(const printer_options& o);
    // The error for a form that does not take it; empty: "KEY is for A, B and C printers".
    std::string_view refusal;
};

std::span<const printer_option_key> printer_option_keys();

// Parses "key=value&key=value" into `o`; empty on success, else the error.
std::string printer_parse_options(std::string_view text, printer_options& o);

// Splits DEV into the device and its options. URI forms (socket:, ipp:, ipps:, cups:,
// pdf:) take everything after the first "?"; a path only a last "?" followed by
// key=value text, so that a path with a "?" of its own still names its file.
std::string printer_split_options(const std::string& dev, std::string& base, printer_options& o);
