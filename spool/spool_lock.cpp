// The spool directory's lock: a POSIX record lock, because F_GETLK tells who holds it.
#include "spool/spool_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string spool_lock(const std::string& dir, int& fd) {
    std::string path = dir + "/lock";
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "open " + path + ": " + std::strerror(errno);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) == 0) return {};
    int e = errno;
    std::string held;
    if (e == EAGAIN || e == EACCES) {
        struct flock who {};
        who.l_type = F_WRLCK;
        who.l_whence = SEEK_SET;
        // A holder in another PID namespace has no number here (0).
        held = "spool " + dir + " is in use by another server";
        if (fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK && who.l_pid > 0)
            held += " (process " + std::to_string(who.l_pid) + ")";
    } else {
        held = "lock " + path + ": " + std::strerror(e);
    }
    close(fd);
    fd = -1;
    return held;
}
