// The virtual segment: a directory of UNIX datagram sockets, one per station, each named
// by its station address. Unicast goes to the one station, broadcast and multicast to
// every other; a station that is gone or too busy loses the frame, as on a wire.
//
// A program registered for a two-byte type has a socket of its own beside the station's,
// named by station_type_text: a frame for one station goes there when its type has one,
// so that it never passes the driver. Group frames go to the stations' own sockets.
#include "attach/segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attach/packet_filter.h"
#include "attach/segment_rules.h"
#include "attach/unix_path.h"
#include "platform/pd_socket.h"
#include "proto/station_address.h"

namespace {

constexpr int PROBES = 64;        // derived addresses tried before giving up
constexpr long SEND_WAIT = 2000;  // us a full station queue may hold up a send

int bind_station(const std::string& path, ino_t& ino, std::string& err);

class segment final : public attachment {
  public:
    segment(int fd, std::string dir, station_addr a, std::string path, ino_t ino)
        : fd_(fd), dir_(std::move(dir)), addr_(a), path_(std::move(path)), ino_(ino) {}

    ~segment() override {
        for (const auto& t : typed_)
            unlink_ours(dir_ + "/" + station_type_text(addr_, t.type), t.ino);
        unlink_ours(path_, ino_);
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
            for (const std::string& name : segment_unicast_names(frame)) {
                sent r = send_to(name, frame, n, err);
                if (r != sent::absent) return r == sent::done;
            }
            return true;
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
        // The programs' sockets follow; one that cannot is left where senders miss it.
        for (const auto& t : typed_) {
            std::string from = dir_ + "/" + station_type_text(addr_, t.type);
            std::string dest = dir_ + "/" + station_type_text(a, t.type);
            if (remove_stale_socket(dest, SOCK_DGRAM))
                renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE);
        }
        addr_ = a;
        return true;
    }

    int station_socket(const uint8_t* type, std::size_t type_len, std::string& err) override {
        err.clear();
        if (type_len != 2) return -1;  // only a whole DIX type names a socket
        std::string path = dir_ + "/" + station_type_text(addr_, type);
        if (!remove_stale_socket(path, SOCK_DGRAM)) {
            err = path + " is in use";
            return -1;
        }
        ino_t ino;
        int fd = bind_station(path, ino, err);
        if (fd < 0) return -1;
        // Only a confused sender would put another type there; the program never sees it.
        if (!attach_filter(fd, type_filter(type), true, err)) {
            close(fd);
            unlink(path.c_str());
            return -1;
        }
        typed_.push_back({fd, {type[0], type[1]}, ino});
        return fd;
    }

    std::string station_socket_route() const override { return dir_; }

    // Gone from the directory, nobody can address it.
    void silence_station_socket(int fd) override {
        for (std::size_t i = 0; i < typed_.size(); i++) {
            if (typed_[i].fd != fd) continue;
            unlink_ours(dir_ + "/" + station_type_text(addr_, typed_[i].type), typed_[i].ino);
            typed_.erase(typed_.begin() + long(i));
            return;
        }
    }

  private:
    struct typed_socket {
        int fd;  // the driver's copy
        uint8_t type[2];
        ino_t ino;
    };

    enum class sent { done, absent, failed };

    static void unlink_ours(const std::string& path, ino_t ino) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino)
            unlink(path.c_str());
    }

    // A station that is gone, or whose queue stays full for SEND_WAIT, loses the frame
    // without an error: `done`. `absent` when nobody serves the name.
    sent send_to(const std::string& name, const uint8_t* frame, std::size_t n, std::string& err) {
        std::string path = dir_ + "/" + name;
        sockaddr_un sa;
        if (!unix_addr(path, sa, err)) return sent::failed;
        for (;;) {
            ssize_t r = sendto(fd_, frame, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            if (r >= 0) return sent::done;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return sent::done;
            if (errno == ENOENT) return sent::absent;
            if (errno == ECONNREFUSED) {
                remove_stale_socket(path, SOCK_DGRAM);
                return sent::absent;
            }
            err = "sendto " + path + ": " + std::strerror(errno);
            return sent::failed;
        }
    }

    int fd_;
    std::string dir_;
    station_addr addr_;
    std::string path_;
    ino_t ino_;
    std::vector<typed_socket> typed_;
};

// Binds a datagram socket at the station's name, `ino` the name's; -1 with errno set on
// failure.
int bind_station(const std::string& path, ino_t& ino, std::string& err) {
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
    // A station's queue holds only a few datagrams; a short wait for room rides out a
    // burst without letting a stuck station stop the sender for long.
    timeval tv{0, SEND_WAIT};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct stat st {};
    lstat(path.c_str(), &st);
    ino = st.st_ino;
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
        ino_t ino;
        int fd = bind_station(path, ino, err);
        if (fd < 0) {
            if (errno == EADDRINUSE) {
                err = station_text(a) + " is in use on segment " + name;
                continue;
            }
            return nullptr;
        }
        return std::make_unique<segment>(fd, dir, a, path, ino);
    }
    return nullptr;
}

std::unique_ptr<attachment> join_segment(const std::string& name, const station_addr* addr,
                                         std::string& err) {
    if (segment_name_ok(name)) {
        std::string base = driver_dir();
        std::string dir = base + "/segment-" + name;
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
            // Most often the driver runs with another driver directory: say which one was
            // looked in, and how to choose the driver's.
            const char* chosen = std::getenv("PKTDRV_DIR");
            bool named = chosen && *chosen;
            err = "no segment " + name + " in " + base + (named ? ", which PKTDRV_DIR names" : "") +
                  " (no driver or station has joined it there" +
                  (named ? ")" : "; set PKTDRV_DIR to the driver's directory)");
            return nullptr;
        }
    }
    return open_segment(name, addr, err);
}
