// A raw printer for the benchmark: listens on 127.0.0.1:PORT and reads every connection
// to its end as fast as it can. FILE always holds the byte count of the connection being
// read (rewritten as bytes come, so that the benchmark sees the last byte arrive, not
// the job's end), and FILE.jobs gets one line per connection when it closes.
// Usage: tcp_sink PORT FILE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tcp_sink PORT FILE\n");
        return 2;
    }
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 8) != 0) {
        std::fprintf(stderr, "tcp_sink: bind/listen: %s\n", std::strerror(errno));
        return 1;
    }
    static char buf[1 << 20];
    for (;;) {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0) continue;
        unsigned long long n = 0;
        int count = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) {
            n += static_cast<unsigned long long>(r);
            char line[32];
            int len = std::snprintf(line, sizeof line, "%20llu\n", n);
            if (pwrite(count, line, static_cast<std::size_t>(len), 0) != len) break;
        }
        close(count);
        close(fd);
        if (FILE* f = std::fopen((std::string(argv[2]) + ".jobs").c_str(), "a")) {
            std::fprintf(f, "%llu\n", n);
            std::fclose(f);
        }
    }
}
