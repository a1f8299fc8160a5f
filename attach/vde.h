// The attachment to a VDE switch through libvdeplug: a port of the switch at DIR, which
// 86Box, QEMU and dosemu2 join too. When the switch goes away the port says so and joins
// again once the switch is back.
#pragma once

#include <memory>
#include <string>

#include "attach/attach_note.h"
#include "attach/attachment.h"

std::unique_ptr<attachment> open_vde(const std::string& dir, const station_addr& addr,
                                     attach_note note, std::string& err);
