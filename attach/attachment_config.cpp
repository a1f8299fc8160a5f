// Reading an attachment from the command line.
#include "attach/attachment_config.h"

#include <cstdlib>

#include "attach/capture.h"
#include "attach/segment_rules.h"
#include "proto/pd_wire.h"

namespace {

// Turns command-line options into an attachment_config and the config back into text. The MEDIA
// table ties each medium option to its kind, its word and the roles that may use it, and the
// lookup, the error lists and the text draw on it. The caller feeds options one by one to
// read_attachment_option, which hands a medium to read_medium and stores the rest itself.
// check_attachment_config has to run after the last one, because options may come in any order and
// their combinations are judged only there.
struct medium_option {
    const char* name;
    attach_kind kind;
    const char* word;  // in attachment_text
    bool driver;       // offered by pktdrv; every one is offered by lanctl
};

constexpr medium_option MEDIA[] = {
    {"--segment", attach_kind::segment, "segment", true},
    {"--interface", attach_kind::interface, "interface", true},
    {"--stream", attach_kind::stream, "stream", true},
    {"--vde", attach_kind::vde, "vde", true},
    {"--vector", attach_kind::vector, "vector", false},
};

// A medium the role may not use counts as not found, so --vector given to the driver ends as an
// unknown option.
const medium_option* medium(attach_role role, const std::string& name) {
    for (const auto& m : MEDIA)
        if (name == m.name && (m.driver || role == attach_role::station)) return &m;
    return nullptr;
}

std::string media_list(attach_role role) {
    std::string list;
    for (const auto& m : MEDIA)
        if (m.driver || role == attach_role::station)
            list += std::string(list.empty() ? "" : ", ") + m.name;
    return list;
}

bool read_medium(attach_role role, const medium_option& m, const std::string& v,
                 attachment_config& s, std::string& err) {
    // Even the same medium option given twice is refused. The flag is needed because kind and
    // where have defaults and cannot show whether an option set them.
    if (s.chosen) {
        err = "give only one of " + media_list(role);
        return false;
    }
    s.chosen = true;
    s.kind = m.kind;
    s.where = v;
    switch (m.kind) {
    case attach_kind::segment:
        // The driver tells a name it cannot use as it tells any medium it cannot open:
        // it does not start (status 1), with the segment's own reason.
        if (role == attach_role::driver) return true;
        // For a station the name must be a plain one: "lab" passes, while "a/b", "." and ".."
        // would act as paths.
        if (v.empty() || v.find('/') != std::string::npos || v == "." || v == "..") {
            err = "bad segment name: " + segment_name_shown(v);
            return false;
        }
        return true;
    case attach_kind::interface:
        if (v.empty()) {
            err = "--interface needs an interface name";
            return false;
        }
        return true;
    case attach_kind::stream:
    case attach_kind::vde:
        if (v.empty()) {
            err = std::string(m.name) + " needs a path";
            return false;
        }
        return true;
    case attach_kind::vector:
        // The place of this kind is s.vector alone, so the text stored above is dropped again.
        s.where.clear();
        if (!parse_vector(v, s.vector)) {
            err = "bad vector: " + v + " (0x60 to 0x7F)";
            return false;
        }
        return true;
    }
    return false;
}

}  // namespace

bool attachment_option(attach_role role, const std::string& name) {
    return medium(role, name) || name == "--address" || name == "--capture" ||
           name == "--capture-size" || (name == "--group" && role == attach_role::driver);
}

bool read_attachment_option(attach_role role, const std::string& name, const std::string& v,
                            attachment_config& s, std::string& err) {
    if (const medium_option* m = medium(role, name)) return read_medium(role, *m, v, s, err);
    if (name == "--address") {
        station_addr a;
        // The lowest bit of the first byte marks a group address: 02 as first byte passes, 03 is
        // refused.
        if (!parse_station(v, a) || (a[0] & 1)) {
            err = "--address " + v +
                  ": six hexadecimal pairs joined by ':' or '-', not a group address";
            return false;
        }
        s.address = a;
    } else if (name == "--capture") {
        if (v.empty()) {
            err = "--capture needs a file name";
            return false;
        }
        s.capture = v;
    } else if (name == "--capture-size") {
        // A size that parses is at least 2000 bytes, so 0 in the config still means that none was
        // given.
        if (!parse_capture_size(v, s.capture_size)) {
            err = "--capture-size " + v + ": a number of megabytes, at least 0.002";
            return false;
        }
    } else if (name == "--group" && role == attach_role::driver) {
        if (v.empty()) {
            err = "--group needs a group name";
            return false;
        }
        s.group = v;
    } else {
        err = "unknown option " + name;
        return false;
    }
    return true;
}

bool check_attachment_config(const attachment_config& s, std::string& err) {
    if (s.capture_size && s.capture.empty()) {
        err = "--capture-size needs --capture";
        return false;
    }
    // Without a medium option the kind is segment, so --group alone is refused too.
    if (!s.group.empty() && s.kind != attach_kind::stream) {
        err = "--group belongs to --stream";
        return false;
    }
    if (s.address && s.kind == attach_kind::vector) {
        err = "--address does not go with --vector: the driver's address is the station's";
        return false;
    }
    return true;
}

bool parse_vector(const std::string& text, uint8_t& vector) {
    // The fixed length and the lower-case prefix leave two characters for strtoul. A sign or blank
    // it would accept there leaves one digit at most, which the range check refuses.
    if (text.size() != 4 || text.compare(0, 2, "0x") != 0) return false;
    char* end = nullptr;
    unsigned long n = std::strtoul(text.c_str() + 2, &end, 16);
    if (*end || n < PD_VECTOR_FIRST || n > PD_VECTOR_LAST) return false;
    vector = static_cast<uint8_t>(n);
    return true;
}

std::string attachment_text(const attachment_config& s) {
    for (const auto& m : MEDIA) {
        if (m.kind != s.kind) continue;
        if (s.kind != attach_kind::vector) return std::string(m.word) + " " + s.where;
        // Room for four characters such as 0x60 and the closing zero.
        char name[5];
        pd_vector_name(s.vector, name);
        return std::string(m.word) + " " + name;
    }
    return "";
}
