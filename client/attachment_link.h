// A station of its own on the segment: an attachment of pktdrv/ (the virtual segment or
// a raw packet socket) presented as the client's link.
#pragma once

#include <memory>

#include "client/link.h"

std::unique_ptr<station_link> make_attachment_link(std::unique_ptr<attachment> a);
