// lanhalt: removes the resident packet driver.
#include <cstdio>
#include <cstring>

#include "halt/lanhalt.h"
#include "platform/program_text.h"

namespace {

// Answers a lone --help or --version on standard output and returns 0, a status outside the 1 to 3
// that the text below lists. Every other command line goes unchanged to lanhalt_main, whose result
// becomes the exit status.
const char* const USAGE =
    "usage: lanhalt [IRQ [MAC]]\n"
    "       lanhalt --help | --version\n"
    "\n"
    "Removes the resident packet driver (pktdrv) that serves the first vector of\n"
    "$PKTDRV_DIR. It opens the frame type 0x8086 first: while another program holds\n"
    "that type, the driver is left in place.\n"
    "\n"
    "  IRQ      interrupt line to enable at the (virtual) interrupt controller after\n"
    "           the removal: its first two characters as decimal digits; 0 or none:\n"
    "           no line\n"
    "  MAC      station address to set before the removal, six hexadecimal pairs\n"
    "           joined by ':' or '-', e.g. 02:00:00:00:00:01\n"
    "  --help, --version   this text, the version (only as the one argument)\n"
    "\n"
    "Messages go to standard output.\n"
    "Exit status: 1 the driver was removed, or no driver was found;\n"
    "2 the driver refused to terminate; 3 the frame type could not be opened.\n";

}  // namespace

int main(int argc, char** argv) {
    // Only these two whole words: any other first argument is an interrupt line.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        // fputs adds no line end of its own, unlike the puts used for the version.
        std::fputs(help_for(USAGE, "lanhalt", program_name(argv[0], "lanhalt")).c_str(), stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts(version_line(program_name(argv[0], "lanhalt")).c_str());
        return 0;
    }
    // With `lanhalt --help 5` argc is 3, so both tests above fail and `--help` arrives here as an
    // ordinary first argument.
    return lanhalt_main(argc, argv);
}
