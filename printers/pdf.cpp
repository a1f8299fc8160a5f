#include "printers/backends.h"
std::unique_ptr<printer_backend> printer_open_pdf(const std::string& uri, printer_charset,
                                                  std::string& err) {
    err = uri + ": not yet";
    return nullptr;
}
