// The printer backends, one file each, and the table that picks one by the form of a
// printer's device text.
#pragma once

#include <memory>
#include <string>

#include "printers/backend.h"

// The backends. Each opens its device and returns nullptr with `err` set when it
// cannot be used at all.
std::unique_ptr<printer_backend> printer_open_ppdev(const std::string& dev, std::string& err);
std::unique_ptr<printer_backend> printer_open_usblp(const std::string& dev, std::string& err);
std::unique_ptr<printer_backend> printer_open_path(const std::string& path, std::string& err);


// The backend for DEV by its form ("/dev/parportN", "/dev/usb/lpN", any other path);
// nullptr with `err` set when it cannot be used. "none" is handled by the caller.
std::unique_ptr<printer_backend> printer_open(const std::string& dev, std::string& err);
