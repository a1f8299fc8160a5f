// The socket transport to `pktdrv`: one SOCK_SEQPACKET connection per vector, kept open
// for the life of the program, and one socket per handle that the driver passed with its
// access_type reply (a packet socket on an interface, a datagram socket on the segment).
// Nothing here runs on a thread of its own: a call blocks until its reply, and frames are
// read when the main thread waits: every descriptor on which they may come is watched by
// the one sleep (platform/sleep.h), whose handler here reads what is ready.
#include "platform/pd_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/packet_ring.h"
#include "platform/sleep.h"
#include "proto/pd_wire.h"
#include "proto/station_address.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int GREETING_WAIT_MS = 2000;
constexpr int REPLY_WAIT_MS = 5000;  // set_address may cycle a link
constexpr int DRAIN = 64;            // frames taken from one socket per look
constexpr int BATCH = 16;            // frames per recvmmsg
constexpr auto LOOK_EVERY = std::chrono::milliseconds(500);  // for a lost driver, without a sign

// The descriptors the sleep watches for the transport (with the transport's lock). One
// leaves the watch before it is closed: a closed descriptor's number comes back with the
// next one opened, which the sleep would otherwise take for the one it watched.
std::vector<int> watched;

void close_watched(int fd) {
    if (auto it = std::find(watched.begin(), watched.end(), fd); it != watched.end()) {
        sleep_unwatch(fd);
        watched.erase(it);
    }
    close(fd);
}

struct handle_rx {
    uint16_t handle = 0;
    pd_receiver_fn fn = nullptr;
    int sock = -1;      // our own socket, or -1: frames come on the connection
    uint32_t drop = 0;  // share of frames lost on purpose, of 2^32
    packet_ring ring;   // on an interface: where its frames are read
};

void close_own(handle_rx& h) {
    if (h.sock < 0) return;
    packet_ring_close(h.ring);
    close_watched(h.sock);
    h.sock = -1;
}

// One connection to the driver at a vector.
struct link {
    int fd = -1;
    uint8_t greeting[PD_GREETING_SIZE] = {};
    std::size_t greeting_len = 0;
    uint16_t version = 0;
    bool dead = false;
    std::vector<handle_rx> handles;
    uint32_t counts[STAT_COUNT] = {};  // of our own sockets, not yet reported
    uint32_t drop = 0;                 // the driver's drop share for what we send ourselves
    // On the virtual segment: its directory, where we address what we send ourselves,
    // and our station, which hears nothing we send. Empty on an interface.
    std::string segment;
    bool segment_open = false;  // we may address its sockets
    station_addr station{};

    ~link() {
        for (auto& h : handles) close_own(h);
        if (fd >= 0) close_watched(fd);
    }
    int send_socket() const {
        for (const auto& h : handles)
            if (h.sock >= 0) return h.sock;
        return -1;
    }
};

std::mt19937 dice{std::random_device{}()};

handle_rx* find(link& l, uint16_t handle) {
    for (auto& h : l.handles)
        if (h.handle == handle) return &h;
    return nullptr;
}

void drop_handle(link& l, uint16_t handle) {
    for (std::size_t i = 0; i < l.handles.size(); i++) {
        if (l.handles[i].handle == handle) {
            close_own(l.handles[i]);
            l.handles.erase(l.handles.begin() + i);
            return;
        }
    }
}

void drop_all_handles(link& l) {
    for (auto& h : l.handles) close_own(h);
    l.handles.clear();
}

// Hands a frame to its handle's receiver the way a driver does: ask for an area, copy,
// tell it the copy is complete. False when the receiver refused it (or it was lost on
// purpose).
bool deliver(const handle_rx& h, const uint8_t* frame, uint16_t n) {
    if (!h.fn) return false;
    if (h.drop && dice() < h.drop) return false;
    uint8_t* area = h.fn(0, h.handle, n, nullptr);
    if (!area) return false;
    if (n) std::memcpy(area, frame, n);
    h.fn(1, h.handle, n, area);
    return true;
}

// One message off the connection into `buf` (PD_WIRE_MAX bytes), with the descriptor it
// carried in `fd` (else -1). Its size, 0 when none waits (or the wait ran out), -1 when
// the driver went away. `wait_ms`: -1 not at all, else that long at most.
ssize_t read_message(link& l, uint8_t* buf, int& fd, int wait_ms) {
    fd = -1;
    for (;;) {
        iovec iov{buf, PD_WIRE_MAX};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(l.fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n > 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; i++) {
                    int got;
                    std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
                    if (fd < 0)
                        fd = got;
                    else
                        close(got);  // never more than one
                }
            }
            return n;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_ms < 0) return 0;
            pollfd p{l.fd, POLLIN, 0};
            int r = poll(&p, 1, wait_ms);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return 0;
            wait_ms = -1;  // one more look, then done
            continue;
        }
        l.dead = true;
        return -1;
    }
}

// A frame that came on the connection (a relay medium).
void take_message(link& l, const uint8_t* buf, std::size_t n, int fd) {
    if (fd >= 0) close(fd);  // passed only with an access_type reply
    pd_wire_msg m;
    if (!pd_wire_decode(buf, n, m) || m.kind != PD_WIRE_FRAME) return;
    if (m.data_len != m.regs.cx) return;
    if (handle_rx* h = find(l, m.regs.bx)) deliver(*h, m.data, m.data_len);
}

// One frame from our own socket: counted, and handed on unless it is no whole frame.
// `held` of its `len` bytes are at `frame`.
void take_frame(link& l, const handle_rx& h, const uint8_t* frame, std::size_t held,
                std::size_t len) {
    if (len < PD_FRAME_MIN || len > PD_FRAME_MAX || held < len) {
        l.counts[STAT_ERRORS_IN]++;
        return;
    }
    l.counts[STAT_PACKETS_IN]++;
    l.counts[STAT_BYTES_IN] += uint32_t(len);
    if (!deliver(h, frame, uint16_t(len))) l.counts[STAT_DROPPED]++;
}

// The frames queued on our own socket of `h`, handed on without waiting: a batch per
// system call, so that one frame costs one call.
void take_queued(link& l, handle_rx& h) {
    static uint8_t frames[BATCH][PD_FRAME_MAX];
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    for (int round = 0; round < DRAIN / BATCH; round++) {
        for (int i = 0; i < BATCH; i++) {
            iov[i] = {frames[i], PD_FRAME_MAX};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(h.sock, msgs, BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;  // EAGAIN, or an error to be seen again next time
        for (int i = 0; i < got; i++) {
            std::size_t n = msgs[i].msg_len;
            bool cut = msgs[i].msg_hdr.msg_flags & MSG_TRUNC;
            take_frame(l, h, frames[i], cut ? 0 : n, n);
        }
        if (got < BATCH) return;
    }
}

// The frames waiting for `h`: in its ring where it has one, else on the socket.
void take_own(link& l, handle_rx& h) {
    if (!h.ring.map) {
        take_queued(l, h);
        return;
    }
    for (int i = 0; i < DRAIN; i++) {
        ring_frame f;
        if (!packet_ring_peek(h.ring, f)) return;
        take_frame(l, h, f.data, f.held, f.len);
        packet_ring_done(h.ring);
    }
}

bool ready(const pollfd* fds, int n, int fd) {
    if (!fds) return true;
    for (int i = 0; i < n; i++)
        if (fds[i].fd == fd) return fds[i].revents != 0;
    return false;
}

// What waits on `l`: without `fds` all of it (the connection only where it carries
// frames), else the descriptors that poll found ready.
void take_waiting(link& l, const pollfd* fds, int nfds) {
    bool relayed = false;
    for (const auto& h : l.handles) relayed = relayed || h.sock < 0;
    if (fds ? ready(fds, nfds, l.fd) : relayed) {
        uint8_t buf[PD_WIRE_MAX];
        for (int i = 0; i < DRAIN && !l.dead; i++) {
            int fd;
            ssize_t n = read_message(l, buf, fd, -1);
            if (n <= 0) break;
            take_message(l, buf, std::size_t(n), fd);
        }
    }
    // A handle's receiver may be gone by now; index, not iterator.
    for (std::size_t i = 0; i < l.handles.size(); i++)
        if (l.handles[i].sock >= 0 && ready(fds, nfds, l.handles[i].sock))
            take_own(l, l.handles[i]);
}

bool send_all(int fd, const uint8_t* buf, std::size_t n) {
    for (;;) {
        ssize_t sent = send(fd, buf, n, MSG_NOSIGNAL);
        if (sent == ssize_t(n)) return true;
        if (sent < 0 && errno == EINTR) continue;
        return false;
    }
}

// On the virtual segment: a frame for one station straight to the first of its
// segment_unicast_names that is there. A station that is not there, or too busy, loses
// it, as on a wire; false only on another error.
// `make_room` runs once when the station's queue is full, before the wait for room (the
// socket's send timeout): the station may be this very program.
template <typename F>
bool send_on_segment(int sock, const std::string& dir, const uint8_t* frame, std::size_t n,
                     F make_room) {
    for (const std::string& name : segment_unicast_names(frame)) {
        std::string path = dir + "/" + name;
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (path.size() >= sizeof sa.sun_path) return false;
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
        for (;;) {
            ssize_t r = sendto(sock, frame, n, flags, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            if (r >= 0) return true;
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT)) {
                make_room();
                flags &= ~MSG_DONTWAIT;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            break;
        }
        if (errno != ENOENT && errno != ECONNREFUSED) return false;
    }
    return true;
}

// Tells the driver what our own sockets counted since the last report.
void report(link& l) {
    if (l.dead || l.version < 2) return;
    bool any = false;
    for (uint32_t c : l.counts) any = any || c;
    if (!any) return;
    uint8_t block[PD_STATS_SIZE];
    for (int i = 0; i < STAT_COUNT; i++) pd_put32(block + 4 * i, l.counts[i]);
    pd_wire_msg m;
    m.kind = PD_WIRE_REPORT;
    m.data = block;
    m.data_len = PD_STATS_SIZE;
    uint8_t buf[PD_WIRE_MAX];
    if (send_all(l.fd, buf, pd_wire_encode(m, buf))) std::memset(l.counts, 0, sizeof l.counts);
}

// Connects to the driver at `vector` and reads its greeting; nullptr when none answers.
std::unique_ptr<link> open_link(uint8_t vector) {
    char name[5];
    pd_vector_name(vector, name);
    std::string path = driver_dir() + "/" + name;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return nullptr;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

    auto l = std::make_unique<link>();
    l->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (l->fd < 0) return nullptr;
    if (connect(l->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return nullptr;
    ucred peer{};
    socklen_t plen = sizeof peer;
    if (getsockopt(l->fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen) != 0 ||
        !pd_trusted_driver(peer.uid))
        return nullptr;
    // A driver that stops reading holds a call up for this long, not for ever.
    timeval tv{REPLY_WAIT_MS / 1000, 0};
    setsockopt(l->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    uint8_t buf[PD_WIRE_MAX];
    int fd;
    ssize_t n = read_message(*l, buf, fd, GREETING_WAIT_MS);
    if (fd >= 0) close(fd);
    if (n <= 0) return nullptr;
    l->greeting_len = std::min<std::size_t>(std::size_t(n), PD_GREETING_SIZE);
    std::memcpy(l->greeting, buf, l->greeting_len);
    if (pd_wire_is_driver(l->greeting, l->greeting_len))
        l->version = pd_wire_version(l->greeting, l->greeting_len);
    return l;
}

void answer_error(pd_call_out& out, uint16_t code) {
    out.carry = true;
    out.regs = pd_regs{};
    out.regs.dx = uint16_t(code << 8);
    out.data_len = 0;
}

void succeed(pd_call_out& out) {
    out.carry = false;
    out.regs = pd_regs{};
    out.data_len = 0;
}

class socket_transport final : public pd_transport {
  public:
    bool peek_vector(uint8_t vector, uint8_t greeting[16]) override {
        std::lock_guard g(mu_);
        resync after{this};
        link* l = get(vector);
        if (!l) return false;
        std::memset(greeting, 0, 16);
        std::memcpy(greeting, l->greeting, l->greeting_len);
        return true;
    }

    void call(uint8_t vector, const pd_call_in& in, pd_call_out& out) override {
        std::lock_guard g(mu_);
        uint8_t function = uint8_t(in.regs.ax >> 8);
        // A frame to a driver that is there changes no descriptor unless the send finds
        // the driver gone: the watches are looked at only then.
        if (function == PD_SEND_PKT && in.data_len <= PD_DATA_MAX) {
            link* l = in_range(vector) ? links_[vector - PD_VECTOR_FIRST].get() : nullptr;
            if (l && !l->dead && l->version >= 2) {
                int dir = steady_begin();
                send_frame(*l, in, out);
                if (l->dead) sync_watches();
                else steady_end(dir);
                return;
            }
        }
        resync after{this};
        if (in.data_len > PD_DATA_MAX)
            return answer_error(out, function == PD_SEND_PKT ? CANT_SEND : BAD_COMMAND);
        // A driver that went away since the last call may have been started anew.
        for (int attempt = 0; attempt < 2; attempt++) {
            link* l = get(vector);
            if (!l || !l->version) break;
            if (function == PD_SEND_PKT && l->version >= 2) return send_frame(*l, in, out);
            if (function == PD_GET_STATISTICS || function == PD_RELEASE_TYPE ||
                function == PD_TERMINATE)
                report(*l);
            if (call_on(*l, in, out)) return;
            if (!l->dead) break;
            note_dead(vector);
        }
        answer_error(out, NO_INTERFACE);
    }

    void hang_up() override {
        std::lock_guard g(mu_);
        resync after{this};
        for (auto& slot : links_) {
            if (slot) report(*slot);
            slot.reset();  // the driver releases our handles when the connection ends
        }
        lost_.fill(false);
    }

    bool driver_lost(uint8_t vector) override {
        std::lock_guard g(mu_);
        return in_range(vector) && lost_[vector - PD_VECTOR_FIRST];
    }

    bool worth_a_look(uint8_t vector) override {
        std::lock_guard g(mu_);
        resync after{this};
        take_dir_events();
        auto now = clock_type::now();
        if (dir_changed_ || now - last_look_ >= LOOK_EVERY) {
            dir_changed_ = false;
            last_look_ = now;
            return true;
        }
        (void)vector;
        return false;
    }

    // The frames (or the end of a driver) waiting on `fd`, which the sleep found ready.
    void take_ready(int fd, short revents) {
        std::unique_lock g(mu_, std::try_to_lock);
        if (!g) return;  // a call under way reads the connection itself
        pollfd p{fd, POLLIN, revents};
        int dir = steady_begin();
        take_all(&p, 1);
        steady_end(dir);
    }

  private:
    // Keeps the sleep's watches true when a public call ends; declared after the lock.
    struct resync {
        socket_transport* t;
        ~resync() { t->sync_watches(); }
    };

    static bool in_range(uint8_t v) { return v >= PD_VECTOR_FIRST && v <= PD_VECTOR_LAST; }

    static void on_ready(int fd, short revents, void* self) {
        static_cast<socket_transport*>(self)->take_ready(fd, revents);
    }

    // The descriptors on which frames (or the end of a driver) may wait: the connections
    // that are alive (a dead one would end every sleep at once), our own sockets and the
    // watch on the driver directory. With the lock held.
    void wanted_fds(std::vector<int>& fds) const {
        fds.clear();
        for (auto& l : links_) {
            if (!l || l->dead) continue;
            fds.push_back(l->fd);
            for (const auto& h : l->handles)
                if (h.sock >= 0) fds.push_back(h.sock);
        }
        if (watch_fd_ >= 0) fds.push_back(watch_fd_);
    }

    // Around work that changes no descriptor unless a connection ends or the directory's
    // watch comes or goes (frames do not): the watches are synced only then.
    int steady_begin() {
        ended_ = false;
        return watch_fd_;
    }
    void steady_end(int dir_before) {
        if (ended_ || watch_fd_ != dir_before) sync_watches();
    }

    // Brings the sleep's watches up to what wanted_fds says; after anything that may
    // have opened, closed or ended a descriptor. With the lock held.
    void sync_watches() {
        std::vector<int>& want = want_;
        wanted_fds(want);
        if (want == watched) return;
        for (int fd : watched)
            if (std::find(want.begin(), want.end(), fd) == want.end()) sleep_unwatch(fd);
        std::string err;
        for (int fd : want)
            if (std::find(watched.begin(), watched.end(), fd) == watched.end())
                sleep_watch(fd, POLLIN, on_ready, this, err);  // fd >= 0: cannot fail
        watched.swap(want);
    }

    // With the lock held.
    void take_all(const pollfd* fds = nullptr, int nfds = 0) {
        for (std::size_t v = 0; v < links_.size(); v++) {
            auto& l = links_[v];
            if (!l || l->dead) continue;
            take_waiting(*l, fds, nfds);
            if (l->dead) note_dead(uint8_t(PD_VECTOR_FIRST + v));
        }
        if (!fds || (watch_fd_ >= 0 && ready(fds, nfds, watch_fd_))) take_dir_events();
    }

    // send_pkt on our own socket, or to a relay driver without waiting for its answer.
    void send_frame(link& l, const pd_call_in& in, pd_call_out& out) {
        uint16_t n = in.regs.cx;
        if (n < PD_FRAME_MIN || n > PD_FRAME_MAX || n != in.data_len || !in.data) {
            l.counts[STAT_ERRORS_OUT]++;
            return answer_error(out, CANT_SEND);  // as the driver's own check
        }
        // On the segment group frames go through the driver, which knows the stations, and
        // so does everything when its directory is closed to us (another user's driver).
        int s = l.send_socket();
        if (s >= 0 && (l.segment.empty() || (l.segment_open && !(in.data[0] & 1)))) {
            if (l.drop && dice() < l.drop) {
                l.counts[STAT_DROPPED]++;
                return succeed(out);  // lost on the wire, as far as the sender can tell
            }
            bool ok = true;
            if (l.segment.empty())
                ok = send_all(s, in.data, n);
            else if (station_addr_at(in.data) != l.station)  // a card does not hear itself
                ok = send_on_segment(s, l.segment, in.data, n, [this] { take_all(); });
            if (!ok) {
                l.counts[STAT_ERRORS_OUT]++;
                return answer_error(out, CANT_SEND);
            }
            l.counts[STAT_PACKETS_OUT]++;
            l.counts[STAT_BYTES_OUT] += n;
            return succeed(out);
        }
        pd_wire_msg m;
        m.kind = PD_WIRE_FRAME;
        m.regs.cx = n;
        m.data = in.data;
        m.data_len = n;
        uint8_t buf[PD_WIRE_MAX];
        if (!send_all(l.fd, buf, pd_wire_encode(m, buf))) {
            l.dead = l.dead || errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN;
            return answer_error(out, l.dead ? NO_INTERFACE : CANT_SEND);
        }
        succeed(out);
    }

    // False when the call could not be sent or its reply did not come.
    bool call_on(link& l, const pd_call_in& in, pd_call_out& out) {
        uint8_t function = uint8_t(in.regs.ax >> 8);
        uint32_t seq = ++seq_;
        if (seq == 0) seq = ++seq_;  // 0 marks frames
        pd_wire_msg m;
        m.kind = PD_WIRE_CALL;
        m.function = function;
        m.seq = seq;
        m.regs = in.regs;
        m.data = in.data;
        m.data_len = in.data ? in.data_len : 0;
        uint8_t buf[PD_WIRE_MAX];
        if (!send_all(l.fd, buf, pd_wire_encode(m, buf))) {
            if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) l.dead = true;
            return false;
        }
        // Frames before the reply are handed on in their order; a stray reply (of a call
        // that gave up) is passed over.
        auto deadline = clock_type::now() + std::chrono::milliseconds(REPLY_WAIT_MS);
        pd_wire_msg r;
        int fd = -1;
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left.count() <= 0) return false;
            ssize_t n = read_message(l, buf, fd, int(left.count()));
            if (n < 0) return false;
            if (n == 0) continue;
            if (!pd_wire_decode(buf, std::size_t(n), r)) {
                if (fd >= 0) close(fd);
                continue;
            }
            if (r.kind == PD_WIRE_REPLY && r.seq == seq) break;
            take_message(l, buf, std::size_t(n), fd);
        }
        bool passed =
            fd >= 0 && function == PD_ACCESS_TYPE && !r.carry && (r.flags & PD_WIRE_SOCKET);
        if (fd >= 0 && !passed) close(fd);
        // Registered before the next message is read, so that no frame of the new handle
        // can come before its receiver is known.
        if (function == PD_ACCESS_TYPE && r.function == PD_ACCESS_TYPE && !r.carry) {
            drop_handle(l, r.regs.ax);  // a handle number the driver gave anew
            handle_rx h;
            h.handle = r.regs.ax;
            h.fn = in.receiver;
            h.sock = passed ? fd : -1;
            // Where the kernel refuses a ring (not a packet socket: the segment's), the
            // socket is read as it is. A frame that came in the moment since the driver
            // opened the socket is lost, as one that came before the handle: resent.
            std::string no_ring;
            if (passed) packet_ring_open(fd, h.ring, no_ring);
            if (passed && r.data_len >= 4) h.drop = l.drop = pd_get32(r.data);
            if (passed && r.data_len > 10) {
                l.station = station_addr_at(r.data + 4);
                l.segment.assign(reinterpret_cast<const char*>(r.data + 10), r.data_len - 10u);
                l.segment_open = faccessat(AT_FDCWD, l.segment.c_str(), X_OK, AT_EACCESS) == 0;
            }
            l.handles.push_back(h);
            lost_at(l, false);
        }
        out.carry = r.carry;
        out.regs = r.regs;
        out.data_len = r.data_len;
        if (r.data_len) std::memcpy(out.data, r.data, r.data_len);
        if (function == PD_SET_ADDRESS && !r.carry && in.data && in.data_len >= 6)
            l.station = station_addr_at(in.data);
        if (function == PD_RELEASE_TYPE && !r.carry) drop_handle(l, in.regs.bx);
        if (function == PD_TERMINATE && !r.carry) drop_all_handles(l);
        return true;
    }

    void lost_at(link& l, bool lost) {
        for (std::size_t v = 0; v < links_.size(); v++)
            if (links_[v].get() == &l) lost_[v] = lost;
    }

    // The connection at `vector` ended: its handles are gone with it. When it held any,
    // the program is told (driver_lost) and the driver directory watched for a new one.
    void note_dead(uint8_t vector) {
        auto& l = links_[vector - PD_VECTOR_FIRST];
        if (!l || !l->dead) return;
        ended_ = true;
        if (!l->handles.empty()) {
            lost_[vector - PD_VECTOR_FIRST] = true;
            watch_dir();
        }
        drop_all_handles(*l);
    }

    void watch_dir() {
        if (watch_fd_ >= 0) return;
        watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_fd_ < 0) return;  // then only LOOK_EVERY
        if (inotify_add_watch(watch_fd_, driver_dir().c_str(),
                              IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
            close(watch_fd_);
            watch_fd_ = -1;
        }
    }

    void take_dir_events() {
        if (watch_fd_ < 0) return;
        alignas(inotify_event) char buf[4096];
        while (read(watch_fd_, buf, sizeof buf) > 0) dir_changed_ = true;
        bool any_lost = false;
        for (bool b : lost_) any_lost = any_lost || b;
        if (!any_lost) {
            close_watched(watch_fd_);
            watch_fd_ = -1;
        }
    }

    // The connection at `vector`, opened anew when there is none or the driver went away.
    link* get(uint8_t vector) {
        if (!in_range(vector)) return nullptr;
        auto& slot = links_[vector - PD_VECTOR_FIRST];
        if (slot && slot->dead) {
            note_dead(vector);
            slot.reset();
        }
        if (!slot) slot = open_link(vector);
        return slot.get();
    }

    std::mutex mu_;
    uint32_t seq_ = 0;
    std::array<std::unique_ptr<link>, PD_VECTOR_LAST - PD_VECTOR_FIRST + 1> links_;
    std::array<bool, PD_VECTOR_LAST - PD_VECTOR_FIRST + 1> lost_{};
    std::vector<int> want_;     // sync_watches' room, kept to spare an allocation per call
    int watch_fd_ = -1;         // inotify on the driver directory while a driver is lost
    bool dir_changed_ = false;
    bool ended_ = false;  // a connection ended since steady_begin
    clock_type::time_point last_look_{};
};

socket_transport& the_transport() {
    static socket_transport t;
    return t;
}

}  // namespace

pd_transport& pd_system_transport() {
    return the_transport();
}

// Only that owner can have put a socket into a directory that nobody else may write to
// (a service's driver, which this program reaches through its group).
bool pd_trusted_driver(uid_t peer) {
    if (peer == geteuid() || peer == 0) return true;
    struct stat st;
    return lstat(driver_dir().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == peer &&
           (st.st_mode & 022) == 0;
}

std::string driver_dir() {
    if (const char* d = std::getenv("PKTDRV_DIR"); d && *d) return d;
    if (geteuid() == 0) return "/run/pktdrv";
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/pktdrv";
    return "/tmp/pktdrv-" + std::to_string(geteuid());
}
