// Driver directory checks and stale socket handling.
#include "attach/unix_path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Creates `path` unless it exists and checks that it is a directory of this user (or
// root); its mode in `st`.
bool own_dir(const std::string& path, struct stat& st, std::string& err) {
    // An existing entry of any kind gives EEXIST and is judged by the checks below.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        err = "mkdir " + path + ": " + std::strerror(errno);
        return false;
    }
    // lstat does not follow a symbolic link, so a link to a directory fails the directory check.
    if (lstat(path.c_str(), &st) != 0) {
        err = "lstat " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = path + ": not a directory";
        return false;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        err = path + ": belongs to another user";
        return false;
    }
    return true;
}

}  // namespace

bool ensure_private_dir(const std::string& path, std::string& err) {
    struct stat st;
    if (!own_dir(path, st, err)) return false;
    // Any permission bit for group or others is refused: 0700 & 077 is 0, while 0750 & 077 is 050.
    if (st.st_mode & 077) {
        err = path + ": others may enter it; it must be private (mode 0700)";
        return false;
    }
    return true;
}

bool ensure_driver_dir(const std::string& path, gid_t& group, std::string& err) {
    struct stat st;
    if (!own_dir(path, st, err)) return false;
    // Refuses group write and every bit for others: 0750 & 027 is 0, 0770 & 027 is 020.
    if (st.st_mode & 027) {
        err = path +
              ": others may enter it or its group may write; it must be mode 0700, or "
              "0750 for its group";
        return false;
    }
    // The group counts only with both read and enter permission; mode 0710 is accepted, but group
    // is then -1.
    group = (st.st_mode & 0050) == 0050 ? st.st_gid : gid_t(-1);
    return true;
}

bool unix_addr(const std::string& path, sockaddr_un& sa, std::string& err) {
    sa = sockaddr_un{};
    sa.sun_family = AF_UNIX;
    // An equal length is refused too, since the terminating zero copied below needs a byte of its
    // own.
    if (path.size() >= sizeof sa.sun_path) {
        err = path + ": path too long for a socket";
        return false;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Tells live from stale by trying to connect. Answers that settle nothing count as live, so that
// remove_stale_socket leaves the path alone.
socket_state probe_socket(const std::string& path, int type) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return SOCKET_ABSENT;
    if (!S_ISSOCK(st.st_mode)) return SOCKET_OTHER;
    sockaddr_un sa;
    std::string err;
    if (!unix_addr(path, sa, err)) return SOCKET_OTHER;
    // Non-blocking, so that a server with a full queue answers EAGAIN instead of holding up the
    // probe.
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SOCKET_LIVE;  // cannot tell, so leave it alone
    int r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Saved before close can overwrite it.
    int e = errno;
    close(fd);
    if (r == 0 || e == EAGAIN || e == EINPROGRESS) return SOCKET_LIVE;
    // The socket file exists but no socket is bound to it any more.
    if (e == ECONNREFUSED) return SOCKET_STALE;
    if (e == ENOENT) return SOCKET_ABSENT;
    return SOCKET_LIVE;
}

bool remove_stale_socket(const std::string& path, int type) {
    switch (probe_socket(path, type)) {
        case SOCKET_ABSENT:
            return true;
        case SOCKET_STALE:
            // ENOENT means someone else removed it after the probe, which leaves the path just as
            // free.
            return unlink(path.c_str()) == 0 || errno == ENOENT;
        default:
            return false;
    }
}
