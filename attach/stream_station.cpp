// One station on a stream hub: a connected UNIX stream socket in the length-prefixed
// framing. A frame is written whole or the connection is given up, since half a frame
// would leave the peer reading garbage.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "attach/stream.h"
#include "attach/stream_framing.h"
#include "attach/sys_error.h"
#include "attach/unix_path.h"

namespace {

// The budget covers the whole frame: send sets one deadline from it before its first write, so
// several partial writes share the same second.
constexpr int SEND_WAIT_MS = 1000;  // the hub may hold up a send this long
constexpr std::size_t READ_CHUNK = 64 * 1024;

class stream_station final : public attachment {
  public:
    // Takes over fd, an already connected socket, and closes it in the destructor. The read buffer
    // is allocated once here and reused by each recv.
    stream_station(int fd, std::string path, station_addr a)
        : fd_(fd), path_(std::move(path)), addr_(a), chunk_(READ_CHUNK) {}
    ~stream_station() override { close(fd_); }

    int fd() const override { return fd_; }

    bool send(const uint8_t* frame, std::size_t n, std::string& err) override {
        // Once a send has failed, part of a frame may already be in the stream, and a later header
        // would be read as the rest of it. Every later send is therefore refused.
        if (broken_) {
            err = "stream " + path_ + ": the connection is broken";
            return false;
        }
        uint8_t h[STREAM_HEADER];
        stream_put_length(h, n);
        // Header and frame go out in one gathered write, without copying the frame behind its
        // header. The const_cast is harmless because sendmsg only reads from the buffers.
        iovec iov[2] = {{h, sizeof h}, {const_cast<uint8_t*>(frame), n}};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = 2;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(SEND_WAIT_MS);
        while (m.msg_iovlen > 0) {
            // The socket itself is blocking, so MSG_DONTWAIT is what keeps the wait under the
            // deadline's control. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of
            // a SIGPIPE that could end the process.
            ssize_t w = sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                pollfd p{fd_, POLLOUT, 0};
                // Room in the socket or a timeout both lead to another sendmsg; after a timeout
                // that is a last try, since no time is left if it fails with EAGAIN again.
                if (left.count() > 0 && poll(&p, 1, int(left.count())) >= 0) continue;
                broken_ = true;
                err = "stream " + path_ + ": the hub takes no frames";
                return false;
            }
            if (w < 0) {
                broken_ = true;
                err = sys_error("send stream " + path_);
                return false;
            }
            std::size_t done = std::size_t(w);
            // Skips the parts written in full, then moves into the one written partly. With a
            // 60-byte frame and w = 10, the 4 header bytes are used up, done becomes 6, and the
            // next write starts at frame byte 6 with 54 left.
            while (m.msg_iovlen > 0 && done >= m.msg_iov[0].iov_len) {
                done -= m.msg_iov[0].iov_len;
                m.msg_iov++;
                m.msg_iovlen--;
            }
            if (m.msg_iovlen > 0) {
                m.msg_iov[0].iov_base = static_cast<uint8_t*>(m.msg_iov[0].iov_base) + done;
                m.msg_iov[0].iov_len -= done;
            }
        }
        return true;
    }

    // Frames already read come first, so that 0 means the socket has nothing either.
    ssize_t receive(uint8_t* buf, std::size_t cap, std::string& err) override {
        for (;;) {
            const uint8_t* f = nullptr;
            std::size_t n = 0;
            stream_next r = stream_take(in_, f, n);
            // stream_take does not move past a bad length, so each later receive reports the same
            // error again.
            if (r == stream_next::bad_length) {
                err = "stream " + path_ + ": the hub announced a frame of " + std::to_string(n) +
                      " bytes";
                return -1;
            }
            if (r == stream_next::frame) {
                // The frame has already left the reader, so the next call goes on with the one
                // behind it; the stream stays in step.
                if (n > cap) {
                    err = "receive: frame of " + std::to_string(n) + " bytes dropped";
                    return -1;
                }
                // Copied out at once, because f points into the reader's buffer and the next
                // stream_feed may move it.
                std::memcpy(buf, f, n);
                return ssize_t(n);
            }
            ssize_t got = recv(fd_, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            if (got <= 0) {
                err = got == 0 ? "stream " + path_ + ": the hub closed the connection"
                               : sys_error("recv stream " + path_);
                return -1;
            }
            stream_feed(in_, chunk_.data(), std::size_t(got));
        }
    }

    station_addr address() const override { return addr_; }

    bool set_address(const station_addr& a, std::string&) override {
        addr_ = a;
        return true;
    }

  private:
    int fd_;
    std::string path_;
    station_addr addr_;
    std::vector<uint8_t> chunk_;
    stream_reader in_;
    bool broken_ = false;
};

}  // namespace

std::unique_ptr<attachment> open_stream_station(const std::string& path, const station_addr& addr,
                                                std::string& err) {
    // The lowest bit of the first byte marks a group address: 0x01 has it set and is refused, 0x52
    // does not and passes.
    if (addr[0] & 1) {
        err = "a group address cannot be a station's";
        return nullptr;
    }
    sockaddr_un sa;
    if (!unix_addr(path, sa, err)) return nullptr;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = sys_error("socket AF_UNIX");
        return nullptr;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // The error text is built before close, which could change errno.
        err = sys_error("connect " + path);
        close(fd);
        return nullptr;
    }
    return std::make_unique<stream_station>(fd, path, addr);
}
