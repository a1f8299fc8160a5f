// The printer forms a device text may take, one row each: how the text starts, the role
// of its backend, which options it takes and the function that opens it. The option
// parser, printer_open, the server's usage text and the man-page test read this table.
//
// A new backend is a file of its own (a register_printer or a byte_printer,
// printers/backend.h), its opener in printers/backends.h, and a row in schemes.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "printers/backend.h"
#include "printers/options.h"

enum class printer_kind : uint8_t {
    registers,  // a register_printer
    bytes,      // a byte_printer that is a byte stream
    jobs,       // a byte_printer that makes each station's print a job of its own
};

// Opens DEV (options already split off into `o`); nullptr with `err` set when it cannot
// be used at all.
using printer_opener = std::unique_ptr<printer_backend> (*)(const std::string& dev,
                                                            const printer_options& o,
                                                            std::string& err);

struct printer_scheme {
    std::string_view prefix;  // how the device text starts; "" for any other path (last row)
    std::string_view usage;   // the form as the usage text shows it
    printer_kind kind;
    bool uri;          // options after the first "?" (a path's only after the last one)
    bool own_charset;  // draws DOS text itself: charset= is not converted in front of it
    unsigned options;  // the OPTION_ bits it takes
    printer_opener open;
};

// In the order they are tried; the last row takes any other path.
std::span<const printer_scheme> printer_schemes();
const printer_scheme& printer_scheme_of(std::string_view dev);

// Whether DEV is in a URI form ("socket:", "ipp:", "cups:" ...): its scheme name, the
// prefix up to its ":", is enough, so a malformed URI still splits its options as one.
bool printer_uri_form(std::string_view dev);

// For the usage text: "/dev/parportN, /dev/usb/lpN, ..., a FIFO or file path", and
// "idle=SECONDS ff=0|1 ... format=MIME (ipp:, ipps: and cups:)": an option that most forms
// do not take names those that do.
std::string printer_forms_text();
std::string printer_options_text();
