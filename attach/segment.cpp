// The virtual segment: a directory of UNIX datagram sockets, one per station, each named
// by its station address. Unicast goes to the one station, broadcast and multicast to
// every other; a station that is gone or too busy loses the frame, as on a wire.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "attach/attachment.h"
#include "attach/segment_rules.h"
#include "attach/unix_path.h"
#include "platform/pd_socket.h"
#include "proto/station_address.h"

namespace {

constexpr int PROBES = 64;        // derived addresses tried before giving up
constexpr long SEND_WAIT = 2000;  // us a full station queue may hold up a send

class segment final : public attachment {
  public:
    segment(int fd, std::string dir, station_addr a, std::string path, ino_t ino)
        : fd_(fd), dir_(std::move(dir)), addr_(a), path_(std::move(path)), ino_(ino) {}

    ~segment() override {
        struct stat st;
        if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino_)
            unlink(path_.c_str());
        close(fd_);
    }

    int fd() const override { return fd_; }

    bool send(const uint8_t* frame, std::size_t n, std::string& err) override {
        if (n < 14) {
            err = "send: frame of " + std::to_string(n) + " bytes";
            return false;
        }
        if (!(frame[0] & 1)) {
            station_addr to;
            std::memcpy(to.data(), frame, 6);
            if (to == addr_) return true;  // a card does not hear itself
            return send_to(station_text(to), frame, n, err);
        }
        DIR* d = opendir(dir_.c_str());
        if (!d) {
            err = "opendir " + dir_ + ": " + std::strerror(errno);
            return false;
        }
        std::string me = station_text(addr_);
        while (dirent* e = readdir(d)) {
            station_addr a;
            if (!station_file_name(e->d_name, a) || e->d_name == me) continue;
            if (e->d_type != DT_SOCK && e->d_type != DT_UNKNOWN) continue;
            std::string ignored;
            send_to(e->d_name, frame, n, ignored);
        }
        closedir(d);
        return true;
    }

    ssize_t receive(uint8_t* buf, std::size_t cap, std::string& err) override {
        for (;;) {
            ssize_t n = recv(fd_, buf, cap, MSG_DONTWAIT | MSG_TRUNC);
            if (n >= 0 && std::size_t(n) > cap) {
                err = "receive: frame of " + std::to_string(n) + " bytes dropped";
                return -1;
            }
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            err = std::string("recv: ") + std::strerror(errno);
            return -1;
        }
    }

    station_addr address() const override { return addr_; }

    bool set_address(const station_addr& a, std::string& err) override {
        if (a == addr_) return true;
        std::string to = dir_ + "/" + station_text(a);
        if (!remove_stale_socket(to, SOCK_DGRAM)) {
            err = station_text(a) + " is in use on the segment";
            return false;
        }
        if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
            err = "rename " + path_ + " to " + to + ": " + std::strerror(errno);
            return false;
        }
        path_ = to;
        addr_ = a;
        return true;
    }

  private:
    // A station that is gone, or whose queue stays full for SEND_WAIT, loses the frame
    // without an error.
    bool send_to(const std::string& name, const uint8_t* frame, std::size_t n, std::string& err) {
        std::string path = dir_ + "/" + name;
        sockaddr_un sa;
        if (!unix_addr(path, sa, err)) return false;
        for (;;) {
            ssize_t r = sendto(fd_, frame, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            if (r >= 0) return true;
            if (errno == EINTR) continue;
            if (errno == ENOENT || errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (errno == ECONNREFUSED) {
                remove_stale_socket(path, SOCK_DGRAM);
                return true;
            }
            err = "sendto " + path + ": " + std::strerror(errno);
            return false;
        }
    }

    int fd_;
    std::string dir_;
    station_addr addr_;
    std::string path_;
    ino_t ino_;
};

// Binds a datagram socket at the station's name; -1 with errno set on failure.
int bind_station(const std::string& path, std::string& err) {
    sockaddr_un sa;
    if (!unix_addr(path, sa, err)) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("socket AF_UNIX: ") + std::strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int e = errno;
        err = "bind " + path + ": " + std::strerror(e);
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<attachment> open_segment(const std::string& name, const station_addr* addr,
                                         std::string& err, const std::string& salt) {
    if (!segment_name_ok(name)) {
        err = "segment name \"" + segment_name_shown(name) +
              "\": use letters, digits, '.', '_' or '-' (up to 64)";
        return nullptr;
    }
    if (addr && ((*addr)[0] & 1)) {
        err = station_text(*addr) + ": a group address cannot be a station's";
        return nullptr;
    }
    std::string base = driver_dir();
    std::string dir = base + "/segment-" + name;
    // The driver directory may be open to its group; the segment's stations stay private.
    gid_t group;
    if (!ensure_driver_dir(base, group, err) || !ensure_private_dir(dir, err)) return nullptr;

    for (int i = 0; i < (addr ? 1 : PROBES); i++) {
        station_addr a = addr ? *addr : host_derived_address(name + '\0' + salt, i);
        std::string path = dir + "/" + station_text(a);
        if (!remove_stale_socket(path, SOCK_DGRAM)) {
            err = station_text(a) + " is in use on segment " + name;
            continue;
        }
        int fd = bind_station(path, err);
        if (fd < 0) {
            if (errno == EADDRINUSE) {
                err = station_text(a) + " is in use on segment " + name;
                continue;
            }
            return nullptr;
        }
        // A station's queue holds only a few datagrams; a short wait for room rides out a
        // burst without letting a stuck station stop the sender for long.
        timeval tv{0, SEND_WAIT};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        struct stat st {};
        lstat(path.c_str(), &st);
        return std::make_unique<segment>(fd, dir, a, path, st.st_ino);
    }
    return nullptr;
}

std::unique_ptr<attachment> join_segment(const std::string& name, const station_addr* addr,
                                         std::string& err) {
    if (segment_name_ok(name)) {
        std::string dir = driver_dir() + "/segment-" + name;
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
            err = "no segment " + name + " (no driver or station has joined it)";
            return nullptr;
        }
    }
    return open_segment(name, addr, err);
}
