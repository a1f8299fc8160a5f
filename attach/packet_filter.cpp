// The station filter as a classic BPF program: the packet type first, then the type
// template in as few loads as possible.
#include "attach/packet_filter.h"

#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cerrno>

#include "attach/sys_error.h"

namespace {

constexpr uint32_t TAKE = 0xFFFFFFFF;  // the whole frame
constexpr uint32_t TYPE_AT = 12;       // offset of the type field

sock_filter stmt(uint16_t code, uint32_t k) {
    return BPF_STMT(code, k);
}

sock_filter jump(uint16_t code, uint32_t k, uint8_t yes, uint8_t no) {
    return BPF_JUMP(code, k, yes, no);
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

std::vector<sock_filter> type_filter(const uint8_t type[2]) {
    return {
        stmt(BPF_LD | BPF_H | BPF_ABS, TYPE_AT),
        jump(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(type[0]) << 8 | type[1], 0, 1),
        stmt(BPF_RET | BPF_K, TAKE),
        stmt(BPF_RET | BPF_K, 0),
    };
}

namespace {

// A neighbour's outgoing frames, and the frames that are not outgoing when `others` is
// TAKE (0: none of them).
std::vector<sock_filter> outgoing_from_neighbour(const uint8_t me[6], uint32_t others) {
    uint32_t hi = uint32_t(me[0]) << 24 | uint32_t(me[1]) << 16 | uint32_t(me[2]) << 8 | me[3];
    uint32_t lo = uint32_t(me[4]) << 8 | me[5];
    return {
        stmt(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        jump(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 1, 0),
        stmt(BPF_RET | BPF_K, others),
        stmt(BPF_LD | BPF_B | BPF_ABS, 0),  // destination: a group ...
        jump(BPF_JMP | BPF_JSET | BPF_K, 1, 4, 0),
        stmt(BPF_LD | BPF_W | BPF_ABS, 0),  // ... or this station
        jump(BPF_JMP | BPF_JEQ | BPF_K, hi, 0, 7),
        stmt(BPF_LD | BPF_H | BPF_ABS, 4),
        jump(BPF_JMP | BPF_JEQ | BPF_K, lo, 0, 5),
        stmt(BPF_LD | BPF_W | BPF_ABS, 6),  // source: not this station
        jump(BPF_JMP | BPF_JEQ | BPF_K, hi, 0, 2),
        stmt(BPF_LD | BPF_H | BPF_ABS, 10),
        jump(BPF_JMP | BPF_JEQ | BPF_K, lo, 1, 0),
        stmt(BPF_RET | BPF_K, TAKE),
        stmt(BPF_RET | BPF_K, 0),
    };
}

}  // namespace

std::vector<sock_filter> neighbour_filter(const uint8_t me[6]) {
    return outgoing_from_neighbour(me, 0);
}

std::vector<sock_filter> everything_but_own_filter(const uint8_t me[6]) {
    return outgoing_from_neighbour(me, TAKE);
}

std::vector<sock_filter> nothing_filter() {
    return {stmt(BPF_RET | BPF_K, 0)};
}

bool attach_filter(int fd, const std::vector<sock_filter>& prog, bool lock, std::string& err) {
    sock_fprog f{};
    f.len = static_cast<unsigned short>(prog.size());
    f.filter = const_cast<sock_filter*>(prog.data());
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &f, sizeof f) != 0) {
        err = sys_error("setsockopt SO_ATTACH_FILTER");
        return false;
    }
    int one = 1;
    if (lock && setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof one) != 0) {
        err = sys_error("setsockopt SO_LOCK_FILTER");
        return false;
    }
    return true;
}
