// A program that speaks the driver's wire protocol itself, without the transport, so
// that a test can hold the socket the driver passes it; and reading frames off such a
// socket.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "proto/pd_wire.h"

// A program on the driver's socket without the transport: it keeps what the driver passes.
struct wire_program {
    int fd = -1;
    uint32_t seq = 0;
    ~wire_program() {
        if (fd >= 0) close(fd);
    }
    bool connect_to(const std::string& dir, uint8_t vector) {
        char name[5];
        pd_vector_name(vector, name);
        std::string path = dir + "/" + name;
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
        uint8_t g[PD_WIRE_MAX];
        int passed;
        return receive(g, passed) >= ssize_t(PD_GREETING_SIZE) && passed < 0 &&
               pd_wire_version(g, PD_GREETING_SIZE) == PD_WIRE_VERSION;
    }
    ssize_t receive(uint8_t* buf, int& passed) {
        passed = -1;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) return -1;
        iovec iov{buf, PD_WIRE_MAX};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
        if (cmsghdr* c = CMSG_FIRSTHDR(&mh); n > 0 && c && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
        return n;
    }
    // One call; its reply in `r` (data copied to `data`), a passed descriptor in `passed`.
    bool call(uint8_t function, pd_regs regs, const std::vector<uint8_t>& in, pd_wire_msg& r,
              int& passed) {
        pd_wire_msg m;
        m.kind = PD_WIRE_CALL;
        m.function = function;
        m.seq = ++seq;
        m.regs = regs;
        m.regs.ax = uint16_t(function << 8 | (regs.ax & 0xFF));
        m.data = in.empty() ? nullptr : in.data();
        m.data_len = uint16_t(in.size());
        uint8_t buf[PD_WIRE_MAX];
        std::size_t n = pd_wire_encode(m, buf);
        if (send(fd, buf, n, MSG_NOSIGNAL) != ssize_t(n)) return false;
        ssize_t got = receive(reply, passed);
        return got > 0 && pd_wire_decode(reply, std::size_t(got), r) && r.seq == seq;
    }
    // access_type of class DIX; the passed socket, or -1.
    int access(const std::vector<uint8_t>& type, uint16_t& handle, bool& flagged) {
        pd_wire_msg r;
        int passed = -1;
        if (!call(PD_ACCESS_TYPE, {1, 0xFFFF, uint16_t(type.size()), 0}, type, r, passed) ||
            r.carry)
            return -1;
        handle = r.regs.ax;
        flagged = r.flags & PD_WIRE_SOCKET;
        access_data.assign(r.data, r.data + r.data_len);
        return passed;
    }
    // The next message from the driver, decoded into `m` (its data in `message`).
    bool next_message(pd_wire_msg& m) {
        int passed;
        ssize_t n = receive(message, passed);
        if (passed >= 0) close(passed);
        return n > 0 && pd_wire_decode(message, std::size_t(n), m);
    }
    uint16_t simple(uint8_t function, uint16_t handle) {
        pd_wire_msg r;
        int passed;
        if (!call(function, {0, handle, 0, 0}, {}, r, passed)) return 0xFFFF;
        return r.carry ? uint16_t(r.regs.dx >> 8) : 0;
    }
    std::vector<uint8_t> address(uint16_t handle) {
        pd_wire_msg r;
        int passed;
        if (!call(PD_GET_ADDRESS, {0, handle, 6, 0}, {}, r, passed) || r.carry) return {};
        return std::vector<uint8_t>(r.data, r.data + r.data_len);
    }
    uint8_t reply[PD_WIRE_MAX];
    uint8_t message[PD_WIRE_MAX];
    std::vector<uint8_t> access_data;  // of the last access_type reply
};

// The frames waiting on `sock` now and within `ms`, until none more comes.
inline std::vector<std::vector<uint8_t>> frames_on(int sock, int ms) {
    std::vector<std::vector<uint8_t>> got;
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return got;
        uint8_t buf[2000];
        ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return got;
        got.emplace_back(buf, buf + n);
        ms = 200;
    }
}
