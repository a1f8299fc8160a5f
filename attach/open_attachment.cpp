// Choosing the attachment a config names.
#include "attach/open_attachment.h"

#include "attach/raw_socket.h"
#include "attach/segment.h"
#include "attach/segment_rules.h"
#include "attach/stream.h"
#include "attach/vde.h"

namespace {

// A hub's or a switch's station when none is given: the driver's differs by its vector,
// a client's is the same each time at the same place, so that its next job follows on.
station_addr place_address(const attachment_config& s, attach_role role, const std::string& salt) {
    std::string kind = s.kind == attach_kind::stream ? "stream" : "vde";
    if (role == attach_role::driver) return host_derived_address(kind + '\0' + s.where + '\0' + salt, 0);
    return host_derived_address(kind + "-station" + '\0' + s.where, 0);
}

}  // namespace

std::unique_ptr<attachment> open_attachment(const attachment_config& s, attach_role role,
                                            const std::string& salt, attach_note note,
                                            std::string& err) {
    const station_addr* given = s.address ? &*s.address : nullptr;
    switch (s.kind) {
    case attach_kind::segment:
        return role == attach_role::driver ? open_segment(s.where, given, err, salt)
                                           : join_segment(s.where, given, err);
    case attach_kind::interface: {
        auto a = open_interface(s.where, err);
        if (a && given && !a->set_address(*given, err)) a.reset();
        return a;
    }
    case attach_kind::stream: {
        station_addr a = given ? *given : place_address(s, role, salt);
        return role == attach_role::driver ? open_stream_hub(s.where, s.group, a, note, err)
                                           : open_stream_station(s.where, a, err);
    }
    case attach_kind::vde:
        return open_vde(s.where, given ? *given : place_address(s, role, salt), note, err);
    case attach_kind::vector:
        break;
    }
    err = "no attachment for " + attachment_text(s) + ": the driver there is reached through net/";
    return nullptr;
}
