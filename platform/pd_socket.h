// The system's transport to `pktdrv`: one UNIX socket per vector in the driver
// directory (driver_dir()).
#pragma once

#include <string>

#include "platform/pd_transport.h"

pd_transport& pd_system_transport();

// Whether a frame came from a driver within the last millisecond: then the next one is
// likely to come sooner than a sleeping thread would wake for it.
bool pd_socket_busy();
// Hands on the frames waiting on the open connections, without waiting; those another
// thread is reading are left to it.
void pd_socket_take_frames();

// $PKTDRV_DIR when set, else /run/pktdrv for root, else $XDG_RUNTIME_DIR/pktdrv, else
// /tmp/pktdrv-<uid>.
std::string driver_dir();
