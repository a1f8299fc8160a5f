// Choosing, binding and removing the vector's socket.
#include "pktdrv/vector_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "attach/unix_path.h"
#include "platform/pd_socket.h"
#include "proto/pd_wire.h"

namespace {

constexpr int BACKLOG = 16;  // connections waiting to be accepted

std::string vector_text(uint8_t v) {
    char name[5];
    pd_vector_name(v, name);
    return name;
}

// 1 bound, 0 the vector is served by another driver, -1 an error.
int try_bind(const std::string& dir, gid_t group, uint8_t vector, vector_socket& v,
             std::string& err) {
    std::string path = dir + "/" + vector_text(vector);
    switch (probe_socket(path, SOCK_SEQPACKET)) {
        case SOCKET_LIVE:
            return 0;
        case SOCKET_OTHER:
            err = path + ": exists and is no driver's socket";
            return -1;
        case SOCKET_STALE:
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                err = "unlink " + path + ": " + std::strerror(errno);
                return -1;
            }
            break;
        case SOCKET_ABSENT:
            break;
    }
    // Bound and listening under a name of its own first: a program that finds the vector's
    // name must be able to connect at once, not be refused in between.
    std::string ready = dir + "/." + vector_text(vector);
    unlink(ready.c_str());  // left by a driver that died here; the lock keeps others out
    sockaddr_un sa;
    if (!unix_addr(ready, sa, err)) return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = std::string("socket AF_UNIX: ") + std::strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, BACKLOG) != 0) {
        err = "bind " + ready + ": " + std::strerror(errno);
        close(fd);
        unlink(ready.c_str());
        return -1;
    }
    // The socket is born with the driver's primary group (unless the directory is
    // setgid); the directory's group is the one that must reach it.
    struct stat born {};
    if (group != gid_t(-1) && lstat(ready.c_str(), &born) == 0 && born.st_gid != group &&
        lchown(ready.c_str(), uid_t(-1), group) != 0) {
        v.warning = dir + ": the socket cannot take the directory's group " +
                    std::to_string(group) + " (chown: " + std::strerror(errno) +
                    "), so its members cannot connect; make the directory setgid (chmod g+s) "
                    "or put the driver's user in that group";
    }
    // Connecting takes write permission on the socket: the directory's group gets it too,
    // whatever the umask.
    if (chmod(ready.c_str(), group == gid_t(-1) ? 0600 : 0660) != 0) {
        err = "chmod " + ready + ": " + std::strerror(errno);
        close(fd);
        unlink(ready.c_str());
        return -1;
    }
    if (renameat2(AT_FDCWD, ready.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        err = "rename " + ready + " to " + path + ": " + std::strerror(e);
        close(fd);
        unlink(ready.c_str());
        return e == EEXIST ? 0 : -1;
    }
    struct stat st {};
    lstat(path.c_str(), &st);
    v.fd = fd;
    v.vector = vector;
    v.path = path;
    v.ino = st.st_ino;
    return 1;
}

}  // namespace

bool open_vector(uint8_t vector, vector_socket& v, std::string& err) {
    if (vector != 0 && (vector < PD_VECTOR_FIRST || vector > PD_VECTOR_LAST)) {
        err = "vector " + std::to_string(vector) + ": must be 0x60 to 0x7F";
        return false;
    }
    std::string dir = driver_dir();
    gid_t group = gid_t(-1);
    if (!ensure_driver_dir(dir, group, err)) return false;
    // Two drivers starting at once must not both take the same stale socket.
    int lock = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0) {
        err = "open " + dir + ": " + std::strerror(errno);
        return false;
    }
    flock(lock, LOCK_EX);
    bool ok = false;
    if (vector) {
        int r = try_bind(dir, group, vector, v, err);
        if (r == 0) err = "vector " + vector_text(vector) + " is already served by a driver";
        ok = r == 1;
    } else {
        std::string trouble;
        for (int x = PD_VECTOR_FIRST; x <= PD_VECTOR_LAST && !ok; x++) {
            int r = try_bind(dir, group, uint8_t(x), v, err);
            if (r < 0 && trouble.empty()) trouble = err;
            ok = r == 1;
        }
        if (!ok) err = trouble.empty() ? "every vector of 0x60 to 0x7F is served" : trouble;
    }
    close(lock);
    if (ok) v.group = group;
    return ok;
}

void close_vector(vector_socket& v) {
    if (v.fd < 0) return;
    struct stat st;
    if (lstat(v.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == v.ino)
        unlink(v.path.c_str());
    close(v.fd);
    v.fd = -1;
}
