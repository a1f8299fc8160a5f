// From a printer's device text to the backend that opens it.
#include <string_view>

#include "printers/backends.h"

namespace {

// The kind settles which options a printer may take: `registers` refuses ff and conversion, only
// `network` accepts a format, and `pdf` is handed its charset when it is opened.
enum class kind { registers, stream, network, pdf };

struct form {
    std::string_view prefix;  // empty: any other path
    kind k;
};

// The first matching prefix wins, so the empty one has to stay last: it matches any text and would
// hide every row behind it.
const form forms[] = {
    {"/dev/parport", kind::registers},
    {"/dev/usb/lp", kind::stream},
    {"socket://", kind::network},
    {"ipp://", kind::network},
    {"ipps://", kind::network},
    {"cups:", kind::network},
    {"pdf:", kind::pdf},
    {"", kind::stream},
};

// Chooses by the row's prefix, not by `dev`. The three IPP prefixes share the final return, so a
// row added to the table without a test here would be opened as IPP.
std::unique_ptr<printer_backend> open_form(std::string_view prefix, const std::string& dev,
                                           const printer_options& o, std::string& err) {
    if (prefix == "/dev/parport") return printer_open_ppdev(dev, err);
    if (prefix == "/dev/usb/lp") return printer_open_usblp(dev, err);
    if (prefix == "socket://") return printer_open_socket(dev, err);
    if (prefix == "pdf:") {
        return printer_open_pdf(
            dev, o.charset == printer_charset::unset ? printer_charset::cp437 : o.charset, err);
    }
    if (prefix.empty()) return printer_open_path(dev, err);
    return printer_open_ipp(dev, o.format.empty() ? "application/octet-stream" : o.format, err);
}

}  // namespace

std::unique_ptr<printer_backend> printer_open(const std::string& text, std::string& err,
                                              printer_options& o) {
    std::string dev;
    o = printer_options{};
    if (std::string e = printer_split_options(text, dev, o); !e.empty()) {
        err = text + ": " + e;
        return nullptr;
    }
    for (const form& f : forms) {
        // A `dev` shorter than the prefix compares unequal, so "pdf" does not match "pdf:".
        if (dev.compare(0, f.prefix.size(), f.prefix) != 0) continue;
        bool convert = o.charset == printer_charset::cp437 || o.charset == printer_charset::cp850;
        // Both option checks run before the open, so a refused combination never touches the
        // device.
        if (f.k == kind::registers && (o.ff || convert)) {
            err = dev + ": ff and charset need a printer that is not driven by its registers";
            return nullptr;
        }
        if (!o.format.empty() && f.k != kind::network) {
            err = dev + ": format is for ipp:, ipps: and cups: printers";
            return nullptr;
        }
        std::unique_ptr<printer_backend> b = open_form(f.prefix, dev, o, err);
        // The PDF renderer reads the code page itself; the others get converted bytes.
        bool recode = convert && f.k != kind::pdf;
        // A failed open leaves `b` null and skips the filter. A PDF with ff is still wrapped, but
        // with charset `none`, so its bytes are not converted twice.
        if (b && (o.ff || recode))
            b = printer_filter(std::move(b), recode ? o.charset : printer_charset::none, o.ff);
        return b;
    }
    return nullptr;
}
