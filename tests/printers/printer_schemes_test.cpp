// The table of printer forms: an option a form does not take is refused before anything
// is opened, and one that asks nothing of it (ff=0, charset=none) is let through.
#include <gtest/gtest.h>

#include <string>

#include "printers/backends.h"
#include "printers/schemes.h"

namespace {

TEST(PrinterSchemes, OptionsAFormDoesNotTakeAreRefused) {
    struct refused {
        const char* dev;
        const char* error;
    };
    const refused cases[] = {
        {"socket://127.0.0.1:9173?format=text/plain",
         "socket://127.0.0.1:9173: format is for ipp:, ipps: and cups: printers"},
        {"pdf:/var/tmp/t-out?format=application/pdf",
         "pdf:/var/tmp/t-out: format is for ipp:, ipps: and cups: printers"},
        {"socket://127.0.0.1:9173?mode=0640",
         "socket://127.0.0.1:9173: mode is for pdf: and path printers"},
        {"/dev/usb/lp7?mode=0660", "/dev/usb/lp7: mode is for pdf: and path printers"},
        {"/dev/parport7?charset=cp850",
         "/dev/parport7: ff and charset need a printer that is not driven by its registers"},
        {"/dev/parport7?idle=40&ff=1",
         "/dev/parport7: ff and charset need a printer that is not driven by its registers"},
    };
    for (const refused& c : cases) {
        std::string err;
        printer_options o;
        EXPECT_EQ(printer_open(c.dev, err, o), nullptr) << c.dev;
        EXPECT_EQ(err, c.error);
    }
}

TEST(PrinterSchemes, OptionsThatAskNothingReachTheOpener) {
    // No /dev/parport7 here: the opener's own error shows the options were let through.
    std::string err;
    printer_options o;
    EXPECT_EQ(printer_open("/dev/parport7?ff=0&charset=none&idle=40", err, o), nullptr);
    EXPECT_NE(err.find("/dev/parport7"), std::string::npos) << err;
    EXPECT_EQ(err.find("ff and charset"), std::string::npos) << err;
    EXPECT_EQ(o.idle_s, 40);
}

TEST(PrinterSchemes, EachFormIsFoundByItsPrefix) {
    for (const printer_scheme& s : printer_schemes()) {
        std::string dev = std::string(s.prefix) + "x";
        EXPECT_EQ(&printer_scheme_of(dev), &s) << dev;
        EXPECT_EQ(printer_uri_form(dev), s.uri) << dev;
    }
    EXPECT_EQ(printer_scheme_of("ipps://h/p").prefix, "ipps://") << "not taken for ipp://";
    EXPECT_TRUE(printer_schemes().back().prefix.empty()) << "the last row takes any path";
}

}  // namespace
