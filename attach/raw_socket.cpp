// The attachment to a real Ethernet interface: an AF_PACKET raw socket bound to it.
//
// Frames that another program of this host sends on the interface (an emulator's pcap,
// say) reach the socket only as outgoing ones, so outgoing frames are heard too when
// they are for this station or for a group and carry another source than this station's.
// The kernel never loops a socket's own sends back to it; the source rule keeps out the
// station's frames sent through other sockets of this host. A socket filter keeps all
// other outgoing frames in the kernel.
#include "attach/raw_socket.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "attach/packet_filter.h"
#include "attach/sys_error.h"

namespace {

// Protocol `protocol` (every one: ETH_P_ALL) of interface `ifindex`; false with errno set.
bool bind_interface(int fd, unsigned ifindex, uint16_t protocol = ETH_P_ALL) {
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(protocol);
    sll.sll_ifindex = int(ifindex);
    return bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) == 0;
}

class raw_socket final : public attachment {
  public:
    raw_socket(int fd, std::string ifname, unsigned ifindex, station_addr a)
        : fd_(fd), ifname_(std::move(ifname)), ifindex_(ifindex), addr_(a) {
        std::string ignored;  // without it receive's checks still hold
        attach_filter(fd_, own_filter(), false, ignored);
    }
    ~raw_socket() override { close(fd_); }

    int fd() const override { return fd_; }

    bool send(const uint8_t* frame, std::size_t n, std::string& err) override {
        for (;;) {
            if (::send(fd_, frame, n, 0) == ssize_t(n)) return true;
            if (errno == EINTR) continue;
            err = sys_error("send " + ifname_);
            return false;
        }
    }

    ssize_t receive(uint8_t* buf, std::size_t cap, std::string& err) override {
        for (;;) {
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, cap, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
                err = sys_error("recvfrom " + ifname_);
                return -1;
            }
            // Those a promiscuous interface overhears for others.
            if (from.sll_pkttype == PACKET_OTHERHOST) continue;
            if (from.sll_pkttype == PACKET_OUTGOING && !from_neighbour(buf, n, cap)) continue;
            if (std::size_t(n) > cap) {
                err = "receive: frame of " + std::to_string(n) + " bytes dropped";
                return -1;
            }
            return n;
        }
    }

    station_addr address() const override { return addr_; }

    bool set_address(const station_addr& a, std::string& err) override {
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, ifname_.c_str(), ifname_.size() + 1);
        ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        std::memcpy(ifr.ifr_hwaddr.sa_data, a.data(), 6);
        if (ioctl(fd_, SIOCSIFHWADDR, &ifr) == 0) {
            addr_ = a;
            std::string ignored;  // receive's checks hold without it
            attach_filter(fd_, own_filter(), false, ignored);
            return true;
        }
        if (errno != EBUSY) {
            err = sys_error("ioctl SIOCSIFHWADDR " + ifname_);
            return false;
        }
        // The device takes a new address only while its link is down.
        ifreq fl{};
        std::memcpy(fl.ifr_name, ifname_.c_str(), ifname_.size() + 1);
        if (ioctl(fd_, SIOCGIFFLAGS, &fl) != 0) {
            err = sys_error("ioctl SIOCGIFFLAGS " + ifname_);
            return false;
        }
        short flags = fl.ifr_flags;
        fl.ifr_flags = short(flags & ~IFF_UP);
        if (ioctl(fd_, SIOCSIFFLAGS, &fl) != 0) {
            err = sys_error("ioctl SIOCSIFFLAGS " + ifname_);
            return false;
        }
        bool ok = ioctl(fd_, SIOCSIFHWADDR, &ifr) == 0;
        if (!ok) err = sys_error("ioctl SIOCSIFHWADDR " + ifname_);
        fl.ifr_flags = flags;
        if (ioctl(fd_, SIOCSIFFLAGS, &fl) != 0 && ok) {
            err = sys_error("ioctl SIOCSIFFLAGS " + ifname_);
            ok = false;
        }
        if (ok) {
            addr_ = a;
            std::string ignored;  // receive's checks hold without it
            attach_filter(fd_, own_filter(), false, ignored);
        }
        return ok;
    }

    int station_socket(const uint8_t* type, std::size_t type_len, std::string& err) override {
        int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err = sys_error("socket AF_PACKET");
            return -1;
        }
        // Filtered and locked before it is bound, so that no frame gets queued unfiltered.
        if (!attach_filter(fd, station_filter(type, type_len), true, err)) {
            close(fd);
            return -1;
        }
        int one = 1;
        setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
        // Room for a burst while the program is busy elsewhere; beyond the limit only
        // with CAP_NET_ADMIN, else the system's maximum.
        int room = RCVBUF;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        // A template that begins with an EtherType binds the socket to it: a socket for
        // every protocol is one that each frame in and out of the interface is shown to,
        // which costs every send and every wake-up of the program microseconds.
        uint16_t protocol = ETH_P_ALL;
        if (type_len >= 2 && (type[0] << 8 | type[1]) >= 0x0600)
            protocol = uint16_t(type[0] << 8 | type[1]);
        if (!bind_interface(fd, ifindex_, protocol)) {
            err = sys_error("bind AF_PACKET " + ifname_);
            close(fd);
            return -1;
        }
        return fd;
    }

    // The program's copy, which we cannot close, must hear nothing more. No bind takes a
    // socket off its interface (protocol 0 keeps the old one), so it is bound to the
    // protocol of raw 802.3 frames, whose bytes 12 and 13 are a length: the locked filter
    // takes none of them for any type template of two bytes or more from 0x0600.
    void silence_station_socket(int fd) override {
        sockaddr_ll at{};
        socklen_t len = sizeof at;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
            at.sll_protocol = htons(ETH_P_802_3);
            bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        }
    }

    // The programs take their frames on sockets of their own; the driver's keeps only what
    // those never see, a neighbour's outgoing frames, and relays them.
    void mute() override {
        muted_ = true;
        std::string ignored;  // receive's checks hold without it
        attach_filter(fd_, own_filter(), false, ignored);
    }

    bool take_only(const uint8_t* type, std::size_t type_len, std::string& err) override {
        if (!attach_filter(fd_, station_filter(type, type_len), false, err)) {
            err += " (" + ifname_ + ")";
            return false;
        }
        return true;
    }

  private:
    static constexpr int RCVBUF = 4 << 20;  // bytes

    std::vector<sock_filter> own_filter() const {
        return muted_ ? neighbour_filter(addr_.data()) : everything_but_own_filter(addr_.data());
    }

    // An outgoing frame that another program of this host sent to us or to a group.
    bool from_neighbour(const uint8_t* f, ssize_t n, std::size_t cap) const {
        if (n < 14 || std::size_t(n) > cap) return false;
        bool group = f[0] & 1;
        if (!group && std::memcmp(f, addr_.data(), 6) != 0) return false;
        return std::memcmp(f + 6, addr_.data(), 6) != 0;
    }

    int fd_;
    std::string ifname_;
    unsigned ifindex_;
    station_addr addr_;
    bool muted_ = false;
};

}  // namespace

std::unique_ptr<attachment> open_interface(const std::string& ifname, std::string& err) {
    if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
        err = "interface \"" + ifname + "\": not an interface name";
        return nullptr;
    }
    unsigned idx = if_nametoindex(ifname.c_str());
    if (idx == 0) {
        err = sys_error("interface " + ifname);
        return nullptr;
    }
    // Protocol 0 until bound, so that no frame of another interface gets queued.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = sys_error("socket AF_PACKET") + (errno == EPERM ? " (needs CAP_NET_RAW)" : "");
        return nullptr;
    }
    if (!bind_interface(fd, idx)) {
        err = sys_error("bind AF_PACKET " + ifname);
        close(fd);
        return nullptr;
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size() + 1);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) {
        err = sys_error("ioctl SIOCGIFHWADDR " + ifname);
        close(fd);
        return nullptr;
    }
    if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
        err = "interface " + ifname + ": not an Ethernet interface";
        close(fd);
        return nullptr;
    }
    station_addr a;
    std::memcpy(a.data(), ifr.ifr_hwaddr.sa_data, 6);
    return std::make_unique<raw_socket>(fd, ifname, idx, a);
}

bool interface_mtu(const std::string& ifname, int& mtu, std::string& err) {
    if (ifname.size() >= IFNAMSIZ) {
        err = "interface name " + ifname + ": too long";
        return false;
    }
    // Any socket can ask; a UNIX one needs no privilege and is allowed where the
    // driver's unit keeps it from IP.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = sys_error("socket");
        return false;
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
    bool ok = ioctl(fd, SIOCGIFMTU, &ifr) == 0;
    if (!ok) err = sys_error("ioctl SIOCGIFMTU " + ifname);
    close(fd);
    if (ok) mtu = ifr.ifr_mtu;
    return ok;
}
