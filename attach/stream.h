// The attachments in QEMU's stream framing over a UNIX stream socket: the hub that
// `pktdrv --stream` serves to emulated stations, and one station connected to it.
#pragma once

#include <memory>
#include <string>

#include "attach/attach_note.h"
#include "attach/attachment.h"

// Listens at `path` (mode 0600, or 0660 and group `group` when one is named). A stale
// socket there is replaced; anything else at `path` is an error. The hub is one station
// (address `addr`) among its connections; a frame from a connection goes to every other
// one, and up to the driver when it is for the station, broadcast or multicast; the
// driver's frames go to every connection. The socket file goes with the hub.
std::unique_ptr<attachment> open_stream_hub(const std::string& path, const std::string& group,
                                            const station_addr& addr, attach_note note,
                                            std::string& err);

// One station connected to the hub (or to any peer in that framing) at `path`.
std::unique_ptr<attachment> open_stream_station(const std::string& path, const station_addr& addr,
                                                std::string& err);
