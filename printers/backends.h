// The printer backends' openers, one file each; printers/schemes.h picks one by the form
// of a printer's device text.
#pragma once

#include <memory>
#include <string>

#include "printers/backend.h"
#include "printers/options.h"

// The backends. Each opens its device and returns nullptr with `err` set when it
// cannot be used at all.
std::unique_ptr<printer_backend> printer_open_ppdev(const std::string& dev, std::string& err);
std::unique_ptr<printer_backend> printer_open_usblp(const std::string& dev, std::string& err);
// `mode`: of the file it creates, and the most an existing one may allow (safe_open).
std::unique_ptr<printer_backend> printer_open_path(const std::string& path, unsigned mode,
                                                   std::string& err);
std::unique_ptr<printer_backend> printer_open_socket(const std::string& uri, std::string& err);
// ipp://, ipps:// and cups: through libcups; `format` is the document format sent.
std::unique_ptr<printer_backend> printer_open_ipp(const std::string& uri, const std::string& format,
                                                  std::string& err);
// Each job a file of its own in DIR, created with `mode`: the PDF (or the job's own
// PCL) that a rendering printer in front of it hands it.
std::unique_ptr<printer_backend> printer_open_pdf(const std::string& uri, unsigned mode,
                                                  std::string& err);

// ff=1 and charset conversion in front of a gathering backend.
std::unique_ptr<printer_backend> printer_filter(std::unique_ptr<printer_backend> inner,
                                                printer_charset charset, bool ff);

// The backend for DEV by its form (a row of printers/schemes.h), options after "?" in
// `o`; nullptr with `err` set when it cannot be used. "none" is handled by the caller.
std::unique_ptr<printer_backend> printer_open(const std::string& dev, std::string& err,
                                              printer_options& o);
