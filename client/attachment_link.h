// A station of its own on the segment: an attachment of attach/ (the virtual segment, a
// raw packet socket, a stream hub's station, a VDE port) presented as the client's link.
#pragma once

#include <memory>

#include "client/link.h"

std::unique_ptr<station_link> make_attachment_link(std::unique_ptr<attachment> a);
