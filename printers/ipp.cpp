#include "printers/backends.h"
std::unique_ptr<printer_backend> printer_open_ipp(const std::string& uri, const std::string&,
                                                  std::string& err) {
    err = uri + ": not yet";
    return nullptr;
}
