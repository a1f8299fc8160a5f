// Pathname UNIX sockets of the driver directory: the directory itself, addresses, and
// telling a live socket from one that a dead process left behind.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <string>

// Creates `path` (one level, mode 0700) unless it exists; then it must be a directory of
// this user (or root) that nobody else may enter. False with `err` set otherwise.
bool ensure_private_dir(const std::string& path, std::string& err);

// The driver directory: like ensure_private_dir, but its group may also enter it (mode
// 0750, as a service's runtime directory is made), never write to it. `group` is then
// the directory's group, whose members may use the driver, else -1.
bool ensure_driver_dir(const std::string& path, gid_t& group, std::string& err);

bool unix_addr(const std::string& path, sockaddr_un& sa, std::string& err);

enum socket_state { SOCKET_ABSENT, SOCKET_LIVE, SOCKET_STALE, SOCKET_OTHER };

// What stands at `path` for sockets of `type` (SOCK_DGRAM, SOCK_SEQPACKET): nothing, a
// socket that someone serves, a socket that nobody serves, or something else.
socket_state probe_socket(const std::string& path, int type);

// Removes `path` only if it is a socket nobody serves. True when nothing stands there now.
bool remove_stale_socket(const std::string& path, int type);
