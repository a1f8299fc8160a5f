// A plain HTTP client for the tests, able to speak from inside a network namespace: the
// request runs on a thread of its own that joins the namespace (setns applies to the
// calling thread only), so the test itself stays where it is.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace e2e {

struct http_reply {
    int status = 0;     // 0: no answer (refused, dropped, timed out)
    int error = 0;      // errno of a connect that failed
    std::string head;   // status line and headers
    std::string body;
};

// A TCP connection to `address` (numeric, IPv4 or IPv6) at `port`, from the calling
// thread's network namespace: its descriptor, or -1 with errno set.
inline int tcp_connect(const std::string& address, int port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// METHOD PATH to `address` (numeric, IPv4 or IPv6) and `port` in namespace `ns` (empty:
// the test's own), with Connection: close; the reply read to its end.
inline http_reply http_request(const std::string& ns, const std::string& address, int port,
                               const std::string& method, const std::string& path,
                               const std::string& headers = {}) {
    http_reply r;
    std::thread t([&] {
        if (!ns.empty()) {
            int nfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nfd < 0 || setns(nfd, CLONE_NEWNET) != 0) {
                r.error = errno;
                if (nfd >= 0) close(nfd);
                return;
            }
            close(nfd);
        }
        int fd = tcp_connect(address, port);
        if (fd < 0) {
            r.error = errno;
            return;
        }
        bool v6 = address.find(':') != std::string::npos;
        std::string host = v6 ? "[" + address + "]" : address;
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                          std::to_string(port) + "\r\n" + headers +
                          "Content-Length: 0\r\nConnection: close\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string got;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char b[65536];
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            got.append(b, static_cast<std::size_t>(n));
        }
        close(fd);
        std::size_t split = got.find("\r\n\r\n");
        if (got.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return;
        r.status = std::atoi(got.c_str() + 9);
        r.head = got.substr(0, split);
        r.body = got.substr(split + 4);
    });
    t.join();
    return r;
}

}  // namespace e2e
