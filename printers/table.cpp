// From a printer's device text to the backend that opens it.
#include <string_view>

#include "printers/backends.h"

namespace {

using opener = std::unique_ptr<printer_backend> (*)(const std::string&, std::string&);

struct form {
    std::string_view prefix;  // empty: any other path
    opener open;
};

const form forms[] = {
    {"/dev/parport", printer_open_ppdev},
    {"/dev/usb/lp", printer_open_usblp},
    {"", printer_open_path},
};

}  // namespace

std::unique_ptr<printer_backend> printer_open(const std::string& dev, std::string& err) {
    for (const form& f : forms) {
        if (dev.compare(0, f.prefix.size(), f.prefix) == 0) return f.open(dev, err);
    }
    return nullptr;
}
