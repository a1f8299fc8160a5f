// The driver's event loop: programs on the vector's socket, frames on the attachment.
#pragma once

#include "pktdrv/driver.h"
#include "pktdrv/vector_socket.h"

// Serves until a terminate, or a signal read from `signal_fd` (SIGTERM, SIGINT, SIGHUP,
// blocked by the caller). Returns the exit status.
int serve(driver& d, vector_socket& v, int signal_fd);
