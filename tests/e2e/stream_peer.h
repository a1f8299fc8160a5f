// A bare station on a stream hub for the tests: a UNIX stream socket that writes and
// reads length-prefixed frames itself, or misbehaves on purpose.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "attach/stream_framing.h"

namespace e2e {

struct stream_peer {
    int fd = -1;
    stream_reader in;

    explicit stream_peer(const std::string& path) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~stream_peer() {
        if (fd >= 0) close(fd);
    }
    stream_peer(const stream_peer&) = delete;

    bool write_all(const uint8_t* p, std::size_t n) const {
        while (n > 0) {
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= std::size_t(w);
        }
        return true;
    }
    bool send_frame(const std::vector<uint8_t>& f) const {
        uint8_t h[STREAM_HEADER];
        stream_put_length(h, f.size());
        return write_all(h, sizeof h) && write_all(f.data(), f.size());
    }
    // The next frame that `want` accepts within `ms`; false on timeout or at the end.
    template <class F>
    bool next(std::vector<uint8_t>& out, int ms, F want) {
        for (;;) {
            const uint8_t* f = nullptr;
            std::size_t n = 0;
            while (stream_take(in, f, n) == stream_next::frame) {
                if (want(f, n)) {
                    out.assign(f, f + n);
                    return true;
                }
            }
            if (!readable(ms)) return false;
            uint8_t buf[65536];
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) return false;
            stream_feed(in, buf, std::size_t(got));
        }
    }
    // True when the hub has closed this connection (after what it had queued), within `ms`.
    bool closed_by_hub(int ms) const {
        uint8_t buf[65536];
        for (;;) {
            if (!readable(ms)) return false;
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) return true;
        }
    }
    bool readable(int ms) const {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
};

inline std::vector<uint8_t> ether_frame(const uint8_t* to, const uint8_t* from, uint16_t type,
                                        const std::string& payload) {
    std::vector<uint8_t> f(std::max<std::size_t>(60, 14 + payload.size()), 0);
    std::memcpy(f.data(), to, 6);
    std::memcpy(f.data() + 6, from, 6);
    f[12] = uint8_t(type >> 8);
    f[13] = uint8_t(type);
    std::memcpy(f.data() + 14, payload.data(), payload.size());
    return f;
}

}  // namespace e2e
