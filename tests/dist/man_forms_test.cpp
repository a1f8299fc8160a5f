// The server's man page names every printer form and every printer option of the table
// that the server reads them from.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "printers/options.h"
#include "printers/schemes.h"

namespace {

std::string page() {
    std::ifstream in(MAN_PAGE);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ManPage, NamesEveryPrinterFormAndOption) {
    std::string text = page();
    ASSERT_FALSE(text.empty()) << MAN_PAGE;
    for (const printer_scheme& s : printer_schemes()) {
        if (s.prefix.empty()) continue;  // any other path
        EXPECT_NE(text.find(s.prefix), std::string::npos) << "the page lacks " << s.prefix;
    }
    for (const printer_option_key& k : printer_option_keys()) {
        std::string cm = ".Cm " + std::string(k.key) + " Ns";
        EXPECT_NE(text.find(cm), std::string::npos) << "the page lacks the option " << k.key;
    }
}

}  // namespace
