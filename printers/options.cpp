// The parser of a printer's options after "?", and the table of the options.
#include "printers/options.h"

#include <cstring>
#include <utility>

#include "printers/schemes.h"

namespace {

// Shown in an error without control bytes.
std::string shown(std::string_view t) {
    // Cut to 40 bytes so that a long argument cannot swamp the message. The cast matters where
    // char is signed: a byte from 0x80 up would be negative there, fall below 0x20 and turn into
    // "?", spoiling UTF-8 text.
    std::string s;
    for (char c : t.substr(0, 40))
        s += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return s;
}

bool mime_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$&^_.+-", c) != nullptr;
}

// Wants text on both sides of one slash, 127 bytes at most in all. A second slash fails too, since
// mime_char does not take it, and so do parameters: "text/plain; x=1" stops at the semicolon.
bool valid_mime(std::string_view v) {
    std::size_t slash = v.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == v.size() || v.size() > 127) {
        return false;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != slash && !mime_char(v[i])) return false;
    }
    return true;
}

std::string read_idle(std::string_view value, printer_options& o) {
    // Five digits at most keep the number within an int, so stoi cannot overflow: 99999 gets
    // through here and is refused by the range check below.
    if (value.size() > 5 || value.find_first_not_of("0123456789") != std::string_view::npos)
        return "idle=" + shown(value) + ": expected seconds, 1 to 86400";
    // stoi throws on empty text; printer_parse_options refuses an empty value before it calls a
    // reader.
    int v = std::stoi(std::string(value));
    if (v < 1 || v > IDLE_MAX_S) return "idle=" + shown(value) + ": expected seconds, 1 to 86400";
    o.idle_s = v;
    return {};
}

std::string read_ff(std::string_view value, printer_options& o) {
    if (value != "0" && value != "1") return "ff=" + shown(value) + ": expected 0 or 1";
    o.ff = value == "1";
    return {};
}

std::string read_charset(std::string_view value, printer_options& o) {
    if (value == "cp437") {
        o.charset = printer_charset::cp437;
    } else if (value == "cp850") {
        o.charset = printer_charset::cp850;
    } else if (value == "none") {
        o.charset = printer_charset::none;
    } else {
        return "charset=" + shown(value) + ": expected cp437, cp850 or none";
    }
    return {};
}

std::string read_format(std::string_view value, printer_options& o) {
    if (!valid_mime(value))
        return "format=" + shown(value) + ": expected a MIME type such as text/plain";
    // Copies the text, as the view points into the caller's string.
    o.format = value;
    return {};
}

// The owner keeps reading and writing (the printer opens its file again when it is moved
// away); nobody gets to execute print data.
std::string read_mode(std::string_view value, printer_options& o) {
    // Built digit by digit: 0640 goes 0, 6, 52, 416. Text that is not octal skips the loop and is
    // refused by the test after it.
    unsigned v = 0;
    bool octal = (value.size() == 3 || value.size() == 4) &&
                 value.find_first_not_of("01234567") == std::string_view::npos;
    for (char c : octal ? value : std::string_view{}) v = v * 8 + unsigned(c - '0');
    // The first mask refuses execute bits and a leading digit such as the 4 of 4644; the second
    // wants both owner bits, so 0440 fails as well.
    if (!octal || (v & ~0666u) != 0 || (v & 0600u) != 0600u)
        return "mode=" + shown(value) +
               ": expected an octal file mode such as 0640, read and write for the owner, "
               "no execute bits";
    o.mode = v;
    return {};
}

std::string read_emulate(std::string_view value, printer_options& o) {
    static constexpr std::pair<std::string_view, printer_emulation> names[] = {
        {"raw", printer_emulation::raw}, {"fx", printer_emulation::fx},
        {"lq", printer_emulation::lq},   {"ibm", printer_emulation::ibm},
        {"text", printer_emulation::text}, {"auto", printer_emulation::detect},
    };
    for (auto [name, e] : names) {
        if (value == name) {
            o.emulate = e;
            return {};
        }
    }
    return "emulate=" + shown(value) + ": expected fx, lq, ibm, text, raw or auto";
}

std::string read_paper(std::string_view value, printer_options& o) {
    if (value != "a4" && value != "letter" && value != "legal" && value != "wide")
        return "paper=" + shown(value) + ": expected a4, letter, legal or wide";
    o.paper = value;
    return {};
}

std::string read_autolf(std::string_view value, printer_options& o) {
    if (value != "0" && value != "1") return "autolf=" + shown(value) + ": expected 0 or 1";
    o.autolf = value == "1";
    return {};
}

constexpr std::string_view NOT_REGISTERS =
    "ff and charset need a printer that is not driven by its registers";

// The order here is the order of key_list, and a row's index is its place in the parser's seen
// array. The fourth member tells whether a value asks something special: idle never does, and
// charset=none or emulate=raw count the same as leaving the option out.
const printer_option_key keys[] = {
    {"idle", "SECONDS", OPTION_IDLE, read_idle, [](const printer_options&) { return false; }, {}},
    {"ff", "0|1", OPTION_FF, read_ff, [](const printer_options& o) { return o.ff; },
     NOT_REGISTERS},
    {"charset", "cp437|cp850|none", OPTION_CHARSET, read_charset,
     [](const printer_options& o) {
         return o.charset == printer_charset::cp437 || o.charset == printer_charset::cp850;
     },
     NOT_REGISTERS},
    {"format", "MIME", OPTION_FORMAT, read_format,
     [](const printer_options& o) { return !o.format.empty(); }, {}},
    {"mode", "OCTAL", OPTION_MODE, read_mode,
     [](const printer_options& o) { return o.mode != printer_options{}.mode; }, {}},
    {"emulate", "fx|lq|ibm|text|raw|auto", OPTION_EMULATE, read_emulate,
     [](const printer_options& o) {
         return o.emulate != printer_emulation::unset && o.emulate != printer_emulation::raw;
     },
     {}},
    {"paper", "a4|letter|legal|wide", OPTION_PAPER, read_paper,
     [](const printer_options& o) { return !o.paper.empty(); }, {}},
    {"autolf", "0|1", OPTION_AUTOLF, read_autolf, [](const printer_options& o) { return o.autolf; },
     {}},
};

constexpr std::size_t KEY_COUNT = std::size(keys);

std::string key_list() {
    std::string s;
    for (const printer_option_key& k : keys) s += (s.empty() ? "" : ", ") + std::string(k.key);
    return s;
}

}  // namespace

std::span<const printer_option_key> printer_option_keys() {
    return keys;
}

// Takes one item per round, left to right, and stops at the first error. What earlier items set in
// `o` stays set then, so a caller that gets an error should not use `o`.
std::string printer_parse_options(std::string_view text, printer_options& o) {
    bool seen[KEY_COUNT] = {};
    while (!text.empty()) {
        std::size_t amp = text.find('&');
        std::string_view item = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        // A trailing "&" would otherwise just end the loop unnoticed. An empty item elsewhere, as
        // in "ff=1&&idle=5", is caught by the KEY=VALUE test.
        if (amp != std::string_view::npos && text.empty()) return "empty option after &";
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == item.size()) {
            return "option \"" + shown(item) + "\": expected KEY=VALUE";
        }
        std::string_view key = item.substr(0, eq);
        std::size_t which = 0;
        while (which < KEY_COUNT && keys[which].key != key) ++which;
        if (which == KEY_COUNT) return "unknown option \"" + shown(key) + "\" (" + key_list() + ")";
        // The reader runs before the check for a repeat, so "idle=5&idle=0" reports the bad range,
        // and "idle=5&idle=7" reports the repeat with 7 already stored.
        if (std::string e = keys[which].read(item.substr(eq + 1), o); !e.empty()) return e;
        if (seen[which]) return "option " + std::string(key) + " given twice";
        seen[which] = true;
    }
    return {};
}

std::string printer_split_options(const std::string& dev, std::string& base, printer_options& o) {
    // Stays the whole text when there is no "?" or when a path's tail is not options.
    base = dev;
    bool uri = printer_uri_form(dev);
    std::size_t q = uri ? dev.find('?') : dev.rfind('?');
    if (q == std::string::npos) return {};
    std::string_view opts = std::string_view(dev).substr(q + 1);
    if (!uri) {
        // A path's own "?" stays part of the path unless what follows reads as options.
        printer_options trial;
        // Tried on a scratch copy, so that `o` is untouched when the tail belongs to the name.
        // "/tmp/a?b?ff=1" gives "/tmp/a?b" and ff, while "/tmp/a?b" stays whole. A slash means the
        // "?" sits in a directory's name.
        if (opts.find('=') == std::string_view::npos || opts.find('/') != std::string_view::npos ||
            !printer_parse_options(opts, trial).empty()) {
            // Not an error: a misspelt key after a path's "?" makes it part of the file name,
            // where a URI form reports it.
            return {};
        }
    }
    base = dev.substr(0, q);
    // For a path this repeats a parse that has just succeeded; only a URI form can still fail
    // here, with `base` already cut at the "?".
    return printer_parse_options(opts, o);
}
