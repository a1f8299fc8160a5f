// The system's transport to `pktdrv`: one UNIX socket per vector in the driver
// directory (driver_dir()).
#pragma once

#include <string>

#include "pc/pd_transport.h"

pd_transport& pd_system_transport();

// $PKTDRV_DIR when set, else /run/pktdrv for root, else $XDG_RUNTIME_DIR/pktdrv, else
// /tmp/pktdrv-<uid>.
std::string driver_dir();
