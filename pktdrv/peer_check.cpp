// The peer check on accepted connections.
#include "pktdrv/peer_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// The peer's supplementary groups as they were when it connected.
bool peer_groups(int fd, std::vector<gid_t>& groups) {
    groups.resize(16);
    for (;;) {
        socklen_t len = socklen_t(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return true;
        }
        // Too small: the kernel said how much it needs.
        if (errno != ERANGE || len <= groups.size() * sizeof(gid_t)) return false;
        groups.resize(len / sizeof(gid_t));
    }
}

}  // namespace

bool peer_allowed(int fd, gid_t group, uid_t& uid) {
    ucred c{};
    socklen_t len = sizeof c;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) return false;
    uid = c.uid;
    if (c.uid == geteuid() || c.uid == 0) return true;
    if (group == gid_t(-1)) return false;
    if (c.gid == group) return true;
    std::vector<gid_t> groups;
    if (!peer_groups(fd, groups)) return false;
    for (gid_t g : groups) {
        if (g == group) return true;
    }
    return false;
}
