// The table of printer forms, and the texts made from it.
#include "printers/schemes.h"

#include <vector>

#include "printers/backends.h"
#include "printers/render_job.h"

namespace {

// Turns a device text into an opened printer by way of one table, whose rows are tried from the
// top until a prefix matches. printer_open splits the options off, picks the row, refuses an
// option whose bit the row lacks, and calls the row's opener. The job openers pass their backend
// through rendering(), which may wrap it in a PDF renderer; a filter for ff= or charset= goes on
// last. The usage and refusal texts are computed from the same rows, so changing a row's bits
// changes both what is accepted and what is said.
constexpr unsigned ALL_BYTE_OPTIONS = OPTION_IDLE | OPTION_FF | OPTION_CHARSET;
constexpr unsigned RENDER_OPTIONS = OPTION_EMULATE | OPTION_PAPER | OPTION_AUTOLF;
constexpr unsigned JOB_OPTIONS = ALL_BYTE_OPTIONS | OPTION_FORMAT | RENDER_OPTIONS;

std::unique_ptr<printer_backend> open_ppdev(const std::string& dev, const printer_options&,
                                            std::string& err) {
    return printer_open_ppdev(dev, err);
}

// The options go unused here because printer_open applies ff= and charset= in a filter around the
// backend.
std::unique_ptr<printer_backend> open_usblp(const std::string& dev, const printer_options&,
                                            std::string& err) {
    return printer_open_usblp(dev, err);
}

// A job printer with emulate= renders its jobs to PDF on the way (format= is then the
// PDF's, or a job's own with emulate=auto).
std::unique_ptr<printer_backend> rendering(std::unique_ptr<printer_backend> b,
                                           const std::string& dev, const printer_options& o,
                                           bool into_file, std::string& err) {
    // A failed open passes through as null with its opener's err intact; into_file forces
    // rendering even when the options do not ask for it.
    if (!b || !(into_file || render_asked(o))) return b;
    if (!o.format.empty()) {
        err = dev + ": format is for emulate=raw; a rendered job goes as application/pdf";
        return nullptr;
    }
    return printer_render(std::move(b), render_choice_of(o, into_file));
}

std::unique_ptr<printer_backend> open_socket(const std::string& dev, const printer_options& o,
                                             std::string& err) {
    return rendering(printer_open_socket(dev, err), dev, o, false, err);
}

std::unique_ptr<printer_backend> open_ipp(const std::string& dev, const printer_options& o,
                                          std::string& err) {
    return rendering(
        printer_open_ipp(dev, o.format.empty() ? "application/octet-stream" : o.format, err), dev,
        o, false, err);
}

std::unique_ptr<printer_backend> open_pdf(const std::string& dev, const printer_options& o,
                                          std::string& err) {
    // Checked before the shared path because into_file makes rendering() render whatever emulate=
    // says, so raw would not stop it there.
    if (o.emulate == printer_emulation::raw) {
        err = dev + ": emulate=raw: a pdf: printer renders every job (fx, lq, ibm, text or auto)";
        return nullptr;
    }
    return rendering(printer_open_pdf(dev, o.mode, err), dev, o, true, err);
}

std::unique_ptr<printer_backend> open_path(const std::string& dev, const printer_options& o,
                                           std::string& err) {
    return printer_open_path(dev, o.mode, err);
}

// The first matching prefix wins and the empty one matches every text, so the path row must stay
// last: a row after it could never be reached. The two flags are uri, then own_charset.
const printer_scheme schemes[] = {
    {"/dev/parport", "/dev/parportN", printer_kind::registers, false, false, OPTION_IDLE,
     open_ppdev},
    {"/dev/usb/lp", "/dev/usb/lpN", printer_kind::bytes, false, false, ALL_BYTE_OPTIONS,
     open_usblp},
    {"socket://", "socket://HOST[:PORT]", printer_kind::jobs, true, false,
     ALL_BYTE_OPTIONS | RENDER_OPTIONS, open_socket},
    {"ipp://", "ipp://HOST[:PORT]/PATH", printer_kind::jobs, true, false, JOB_OPTIONS, open_ipp},
    {"ipps://", "ipps://...", printer_kind::jobs, true, false, JOB_OPTIONS, open_ipp},
    {"cups:", "cups:QUEUE, cups: (the default queue)", printer_kind::jobs, true, false,
     JOB_OPTIONS, open_ipp},
    {"pdf:", "pdf:DIR", printer_kind::jobs, true, true,
     ALL_BYTE_OPTIONS | OPTION_MODE | RENDER_OPTIONS, open_pdf},
    {"", "a FIFO or file path", printer_kind::bytes, false, false, ALL_BYTE_OPTIONS | OPTION_MODE,
     open_path},
};

bool starts_with(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

// "ipp://" is shown as "ipp:".
std::string_view scheme_name(const printer_scheme& s) {
    return s.prefix.substr(0, s.prefix.find(':') + 1);
}

// The schemes that take `bit`, by name.
std::vector<std::string> takers(unsigned bit) {
    std::vector<std::string> names;
    for (const printer_scheme& s : schemes) {
        if (s.options & bit) names.emplace_back(s.prefix.empty() ? "path" : scheme_name(s));
    }
    return names;
}

// "A, B and C".
std::string listed(const std::vector<std::string>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i)
        s += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return s;
}

}  // namespace

std::span<const printer_scheme> printer_schemes() {
    return schemes;
}

const printer_scheme& printer_scheme_of(std::string_view dev) {
    for (const printer_scheme& s : schemes) {
        if (starts_with(dev, s.prefix)) return s;
    }
    return schemes[std::size(schemes) - 1];
}

bool printer_uri_form(std::string_view dev) {
    for (const printer_scheme& s : schemes) {
        if (s.uri && starts_with(dev, scheme_name(s))) return true;
    }
    return false;
}

std::string printer_forms_text() {
    std::string s;
    for (const printer_scheme& f : schemes) s += (s.empty() ? "" : ", ") + std::string(f.usage);
    return s;
}

std::string printer_options_text() {
    std::string s;
    for (const printer_option_key& k : printer_option_keys()) {
        s += (s.empty() ? "" : " ") + std::string(k.key) + "=" + std::string(k.values);
        std::vector<std::string> names = takers(k.bit);
        // Takers are named only when fewer than half the rows have the bit: of 8 rows, OPTION_MODE
        // is in 2 (4 < 8, named) and OPTION_EMULATE in 5 (10 < 8 fails, not named).
        if (2 * names.size() < std::size(schemes)) s += " (" + listed(names) + ")";
    }
    return s;
}

std::unique_ptr<printer_backend> printer_open(const std::string& text, std::string& err,
                                              printer_options& o) {
    std::string dev;
    // Values left from an earlier call would look asked for in the loop below, so o starts from
    // its defaults.
    o = printer_options{};
    if (std::string e = printer_split_options(text, dev, o); !e.empty()) {
        err = text + ": " + e;
        return nullptr;
    }
    const printer_scheme& f = printer_scheme_of(dev);
    for (const printer_option_key& k : printer_option_keys()) {
        // The first asked option that the row does not take ends the call before the opener runs.
        if ((f.options & k.bit) || !k.asked(o)) continue;
        err = dev + ": " +
              (k.refusal.empty() ? std::string(k.key) + " is for " + listed(takers(k.bit)) + " printers"
                                 : std::string(k.refusal));
        return nullptr;
    }
    std::unique_ptr<printer_backend> b = f.open(dev, o, err);
    // A rendering printer reads the code page itself.
    bool recode = !f.own_charset && !render_asked(o) &&
                  (o.charset == printer_charset::cp437 || o.charset == printer_charset::cp850);
    // A registers backend is never filtered. For /dev/usb/lp0, cp850 gives a filter with that
    // charset, and ff= without a code page to convert gives one with charset none; pdf: with cp850
    // is not recoded, since its row sets own_charset.
    if (b && f.kind != printer_kind::registers && (o.ff || recode))
        b = printer_filter(std::move(b), recode ? o.charset : printer_charset::none, o.ff);
    return b;
}
