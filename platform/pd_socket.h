// The system's transport to `pktdrv`: one UNIX socket per vector in the driver
// directory (driver_dir()), and the packet sockets that an interface driver passes.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <string>

#include "platform/pd_transport.h"

pd_transport& pd_system_transport();

// The descriptors on which frames (or the end of a driver) may wait: up to `cap` of them
// into `fds`, their number returned. pc_wait sleeps on them.
int pd_socket_poll_fds(pollfd* fds, int cap);
// Hands on the frames waiting on the open connections and sockets, without waiting;
// notes a driver that went away. With `ready` (what pd_socket_poll_fds gave, after a
// poll) only the descriptors that poll found ready are read.
void pd_socket_take_frames(const pollfd* ready = nullptr, int n = 0);

// Whether frames and replies are trusted from a driver running as `peer`: this user,
// root, or the owner of a driver directory that nobody else may write to.
bool pd_trusted_driver(uid_t peer);

// $PKTDRV_DIR when set, else /run/pktdrv for root, else $XDG_RUNTIME_DIR/pktdrv, else
// /tmp/pktdrv-<uid>.
std::string driver_dir();
