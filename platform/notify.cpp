// The notification datagram.
#include "platform/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

bool notify_send(const std::string& state, std::string& err) {
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (!where || !*where) return true;
    std::size_t n = std::strlen(where);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Only a path or an abstract name is taken, and n must stay below the size of sun_path, which
    // leaves a path room for its zero byte.
    if ((where[0] != '/' && where[0] != '@') || n >= sizeof sa.sun_path) {
        err = std::string("NOTIFY_SOCKET ") + where + ": no socket address";
        return false;
    }
    std::memcpy(sa.sun_path, where, n);
    // An abstract name: '@' stands for the leading zero byte, and the length counts exactly.
    if (where[0] == '@') sa.sun_path[0] = '\0';
    // A path's length includes its zero byte, there already from sa{}: "/run/x" adds 7 to the
    // offset. An abstract "@abc" adds 4, since a further zero would count as part of the name.
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + n + (where[0] == '/'));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("socket AF_UNIX: ") + std::strerror(errno);
        return false;
    }
    ssize_t r;
    do
        r = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                   len);
    while (r < 0 && errno == EINTR);
    // Kept before close(), which may change errno.
    int e = errno;
    close(fd);
    if (r != ssize_t(state.size())) {
        err = std::string("sendto ") + where + ": " + (r < 0 ? std::strerror(e) : "cut short");
        return false;
    }
    return true;
}
