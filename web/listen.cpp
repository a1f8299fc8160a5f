/*
 * Turns two command-line values into what the web interface starts with: a listen text into socket
 * addresses, and a token file into the secret on its first line. The two parsers are independent
 * and share no state; each returns false with a message that names its option. The listen text is
 * split at its last colon, and the host part then decides the address family.
 */
#include "web/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t TOKEN_MAX = 4096;

// Five digits at most keep v at or below 99999, so the sum cannot overflow before the range check.
// The caller's port stays untouched on failure.
bool parse_port(const std::string& s, uint16_t& port) {
    if (s.empty() || s.size() > 5) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

sockaddr_storage v4(const in_addr& a, uint16_t port) {
    sockaddr_storage ss{};
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    s->sin_addr = a;
    return ss;
}

sockaddr_storage v6(const in6_addr& a, uint16_t port) {
    sockaddr_storage ss{};
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    s->sin6_addr = a;
    return ss;
}

}  // namespace

bool web_listen_parse(const std::string& text, web_listen& out, std::string& err) {
    out = {};
    uint16_t port = 0;
    // The last colon, because an IPv6 host has colons of its own: "[::1]:80" splits into "[::1]"
    // and "80".
    std::size_t colon = text.rfind(':');
    std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
    if (!parse_port(port_text, port)) {
        err = "--http: \"" + text + "\" needs a port from 1 to 65535 ([ADDR:]PORT)";
        return false;
    }
    if (colon == std::string::npos) {
        in_addr lo4{};
        lo4.s_addr = htonl(INADDR_LOOPBACK);
        out.addresses = {v4(lo4, port), v6(in6addr_loopback, port)};
        out.loopback_only = true;
        return true;
    }
    std::string host = text.substr(0, colon);
    in_addr a4{};
    in6_addr a6{};
    if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
        inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1) {
        out.addresses = {v6(a6, port)};
        out.loopback_only = IN6_IS_ADDR_LOOPBACK(&a6);
    } else if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
        out.addresses = {v4(a4, port)};
        out.loopback_only = (ntohl(a4.s_addr) >> 24) == 127;
    } else {
        err = "--http: \"" + host + "\" is no numeric address (IPv6 in brackets: [::1]:PORT)";
        return false;
    }
    return true;
}

bool web_token_read(const std::string& path, std::string& token, std::string& err) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before fstat could reject it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        err = "--http-token: open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        err = "--http-token: " + path + " is no regular file";
        return false;
    }
    if (st.st_mode & (S_IROTH | S_IWOTH)) {
        close(fd);
        err = "--http-token: " + path + " may be read by anyone (chmod o-rw)";
        return false;
    }
    // Two spare bytes leave room for CR LF after a secret of full length, and let an unbroken line
    // of 4097 bytes be seen as too long.
    char buf[TOKEN_MAX + 2];
    ssize_t n = read(fd, buf, sizeof buf);
    // close may change errno, so the value from read is saved first.
    int read_errno = errno;
    close(fd);
    if (n < 0) {
        err = "--http-token: read " + path + ": " + std::strerror(read_errno);
        return false;
    }
    std::string text(buf, static_cast<std::size_t>(n));
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    if (text.empty() || text.size() > TOKEN_MAX) {
        err = "--http-token: " + path + " needs a secret of 1 to 4096 bytes on its first line";
        return false;
    }
    token = text;
    return true;
}
