// A raw packet socket on an interface of another network namespace, as a second program
// of that host would open one (an emulator's pcap): it sees what the host sends too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

// Bound to `protocol` (every one: ETH_P_ALL); -1 when the namespace or the interface
// cannot be reached.
inline int packet_socket_in(const std::string& ns, const std::string& ifname,
                            uint16_t protocol = ETH_P_ALL) {
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(protocol));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(protocol);
        sll.sll_ifindex = int(if_nametoindex(ifname.c_str()));
        if (fd >= 0 && (sll.sll_ifindex == 0 ||
                        bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)) {
            close(fd);
            fd = -1;
        }
        if (setns(self, CLONE_NEWNET) != 0) _exit(1);  // the test would run in the wrong place
    }
    if (self >= 0) close(self);
    if (there >= 0) close(there);
    return fd;
}

// The next frame on `fd` that `want` accepts, within `ms`.
template <class F>
bool packet_next(int fd, std::vector<uint8_t>& out, int ms, F want) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        uint8_t buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        if (want(buf, std::size_t(n))) {
            out.assign(buf, buf + n);
            return true;
        }
    }
}
