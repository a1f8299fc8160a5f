// Who may use the driver: the program at the other end of a connection is let in when it
// runs as the driver's own user or root, or as a member of the driver directory's group
// when that directory is open to its group (mode 0750).
#pragma once

#include <sys/types.h>

// `group` is the directory's group, or -1 when the directory is private. The peer's user
// in `uid` either way.
bool peer_allowed(int fd, gid_t group, uid_t& uid);
