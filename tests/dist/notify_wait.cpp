// The service manager's side of Type=notify for the package test: binds a datagram
// socket at PATH that any user may write to, prints each message it gets on one line
// (newlines as "; ") and ends with 0 at the first READY=1, 1 after SECONDS without it.
//   notify_wait PATH SECONDS
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: notify_wait PATH SECONDS\n");
        return 2;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof sa.sun_path) return 2;
    std::strcpy(sa.sun_path, argv[1]);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        chmod(argv[1], 0666) != 0) {
        std::perror("notify_wait: bind");
        return 2;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) {
            std::printf("no READY=1 within %s s\n", argv[2]);
            return 1;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::string m(buf, std::size_t(n));
        bool ready = ("\n" + m + "\n").find("\nREADY=1\n") != std::string::npos;
        for (char& c : m) {
            if (c == '\n') c = ';';
        }
        std::printf("%s\n", m.c_str());
        std::fflush(stdout);
        if (ready) return 0;
    }
}
