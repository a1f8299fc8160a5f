// The station filter as a classic BPF program: the packet type first, then the type
// template in as few loads as possible.
#include "attach/packet_filter.h"

#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

constexpr uint32_t TAKE = 0xFFFFFFFF;  // the whole frame
constexpr uint32_t TYPE_AT = 12;       // offset of the type field

sock_filter stmt(uint16_t code, uint32_t k) {
    return BPF_STMT(code, k);
}

}  // namespace

std::vector<sock_filter> station_filter(const uint8_t* type, std::size_t type_len) {
    std::vector<sock_filter> p;
    // Each jump to the final "ret 0" is patched once its distance is known.
    std::vector<std::size_t> to_refuse;
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_PKTTYPE)));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_HOST, 2, 0));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_BROADCAST, 1, 0));
    to_refuse.push_back(p.size());
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_MULTICAST, 0, 0));
    std::size_t at = 0;
    while (at < type_len) {
        std::size_t left = type_len - at;
        uint16_t size = left >= 4 ? BPF_W : left >= 2 ? BPF_H : BPF_B;
        std::size_t n = left >= 4 ? 4 : left >= 2 ? 2 : 1;
        uint32_t want = 0;
        for (std::size_t i = 0; i < n; i++) want = want << 8 | type[at + i];
        // A frame too short for the load ends the program with 0: refused.
        p.push_back(stmt(BPF_LD | size | BPF_ABS, uint32_t(TYPE_AT + at)));
        to_refuse.push_back(p.size());
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, want, 0, 0));
        at += n;
    }
    p.push_back(stmt(BPF_RET | BPF_K, TAKE));
    std::size_t refuse = p.size();
    p.push_back(stmt(BPF_RET | BPF_K, 0));
    for (std::size_t j : to_refuse) p[j].jf = uint8_t(refuse - j - 1);
    return p;
}

std::vector<sock_filter> nothing_filter() {
    return {stmt(BPF_RET | BPF_K, 0)};
}

int attach_filter(int fd, const std::vector<sock_filter>& prog, bool lock) {
    sock_fprog f{};
    f.len = static_cast<unsigned short>(prog.size());
    f.filter = const_cast<sock_filter*>(prog.data());
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &f, sizeof f) != 0) return errno;
    int one = 1;
    if (lock && setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof one) != 0) return errno;
    return 0;
}
