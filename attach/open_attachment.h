// The one place that turns an attachment config into the attachment it names.
#pragma once

#include <memory>
#include <string>

#include "attach/attach_note.h"
#include "attach/attachment.h"
#include "attach/attachment_config.h"

// Opens what `config` names for `role`: the driver makes its segment and serves the hub, a
// station joins them. Without an address in `config`, a segment, hub or switch station
// gets one that stays the same for the same place; the driver's `salt` (its vector's
// name) keeps two drivers there apart. `note` hears what the attachment tells of its
// own (a peer dropped, a switch gone). nullptr with `err` set on failure, and for kind
// vector: the driver is reached through net/, not as an attachment.
std::unique_ptr<attachment> open_attachment(const attachment_config& config, attach_role role,
                                            const std::string& salt, attach_note note,
                                            std::string& err);
