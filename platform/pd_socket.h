// The system's transport to `pktdrv`: one UNIX socket per vector in the driver
// directory (driver_dir()), and the packet sockets that an interface driver passes.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/pd_transport.h"

pd_transport& pd_system_transport();

// Frames come while the main thread waits in sleep_wait (platform/sleep.h): the
// transport watches its connections and sockets there itself.

// Whether frames and replies are trusted from a driver running as `peer`: this user,
// root, or the owner of a driver directory that nobody else may write to.
bool pd_trusted_driver(uid_t peer);

// $PKTDRV_DIR when set, else /run/pktdrv for root, else $XDG_RUNTIME_DIR/pktdrv, else
// /tmp/pktdrv-<uid>.
std::string driver_dir();
