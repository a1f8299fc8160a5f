// The options of a printer's device text after "?", CUPS-style: idle=SECONDS, ff=0|1,
// charset=cp437|cp850|none, format=MIME, joined by "&". Parsed from a string, so the
// fuzz target and the tests need no printer.
#pragma once

#include <string>
#include <string_view>

enum class printer_charset : unsigned char { unset, none, cp437, cp850 };

struct printer_options {
    int idle_s = 10;  // a job ends after this long without data
    bool ff = false;  // end each job with a form feed unless it ends with one
    printer_charset charset = printer_charset::unset;  // unset: the form's default
    std::string format;                                // empty: application/octet-stream
};

inline constexpr int IDLE_MAX_S = 86400;

// Parses "key=value&key=value" into `o`; empty on success, else the error.
std::string printer_parse_options(std::string_view text, printer_options& o);

// Splits DEV into the device and its options. URI forms (socket:, ipp:, ipps:, cups:,
// pdf:) take everything after the first "?"; a path only a last "?" followed by
// key=value text, so that a path with a "?" of its own still names its file.
std::string printer_split_options(const std::string& dev, std::string& base, printer_options& o);
