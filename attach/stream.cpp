// The stream hub: a listening UNIX stream socket whose connections are the stations of
// one small hub, with the driver's own station as one more member. Everything runs from
// one epoll descriptor of its own, which the driver's loop watches as the attachment's
// descriptor: accepting, reading, writing what a peer could not take at once, and the
// timer that gives up on a peer that stopped reading.
#include "attach/stream.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include "attach/stream_framing.h"
#include "attach/sys_error.h"
#include "attach/unix_path.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto STALL = std::chrono::seconds(1);  // a full queue this long drops the peer
constexpr std::size_t QUEUE_CAP = 256 * 1024;    // bytes held for one peer beyond its socket
constexpr std::size_t UP_CAP = 1024;             // frames held for the driver
constexpr std::size_t READ_CHUNK = 64 * 1024;    // bytes read from one peer per event
constexpr std::size_t CONNS_MAX = 64;
constexpr int EVENTS = 32;

// Event tags below the first connection's number.
constexpr uint64_t TAG_LISTEN = 0, TAG_TIMER = 1, TAG_WAKE = 2, FIRST_CONN = 3;

// One connection. Epoll events carry `id` and not a pointer, because peers_ moves its elements
// when it grows or is swept.
struct peer {
    int fd;
    uint64_t id;
    stream_reader in;
    std::vector<uint8_t> out;  // bytes the socket did not take yet
    // Bytes of `out` before this are sent already; flush removes them in bulk rather than after
    // every write.
    std::size_t out_start = 0;
    bool full = false;  // a frame found no room; since `full_since`
    clock_type::time_point full_since{};
    // Set by drop. The peer stays in peers_ with its descriptor open until sweep, so each loop
    // over the peers has to skip it.
    bool dead = false;
};

// receive runs the events: handle reads a peer, read_from cuts the bytes into frames, and pass
// puts each frame to the other peers and, if it is for the driver, on up_, from which receive
// returns one per call. While up_ holds frames the eventfd wake_ keeps ep_ readable, so the
// driver's loop comes back for the rest. There is no locking: all calls must come from one thread.
class stream_hub final : public attachment {
  public:
    stream_hub(int listen_fd, int ep, int timer, int wake, std::string path, ino_t ino,
               station_addr a, attach_note note)
        : listen_(listen_fd),
          ep_(ep),
          timer_(timer),
          wake_(wake),
          path_(std::move(path)),
          ino_(ino),
          addr_(a),
          note_(std::move(note)),
          chunk_(READ_CHUNK) {}

    ~stream_hub() override {
        for (auto& p : peers_) close(p.fd);
        struct stat st;
        // The path may name another program's socket by now; the inode tells whether it is still
        // the one this hub bound.
        if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino_)
            unlink(path_.c_str());
        close(listen_);
        close(timer_);
        close(wake_);
        close(ep_);
    }

    int fd() const override { return ep_; }

    bool send(const uint8_t* frame, std::size_t n, std::string&) override {
        for (auto& p : peers_) put(p, frame, n);
        // put only marks a failed peer dead, so the closing waits until the loop over peers_ is
        // done.
        sweep();
        return true;  // with no station listening the frame is lost, as on a wire
    }

    // Events are polled only when no frame is left over from an earlier call, and with timeout 0,
    // so this never waits. A return of 0 means that the events brought nothing for the driver.
    ssize_t receive(uint8_t* buf, std::size_t cap, std::string& err) override {
        if (up_.empty()) {
            epoll_event ev[EVENTS];
            int k;
            do k = epoll_wait(ep_, ev, EVENTS, 0);
            while (k < 0 && errno == EINTR);
            if (k < 0) {
                err = sys_error("epoll_wait");
                return -1;
            }
            for (int i = 0; i < k; i++) handle(ev[i]);
            sweep();
            if (up_.empty()) return 0;
        }
        std::vector<uint8_t> f = std::move(up_.front());
        up_.pop_front();
        // The last frame has left, so the eventfd is reset; otherwise ep_ would stay readable and
        // the driver's loop would spin.
        if (up_.empty()) {
            uint64_t v;
            ssize_t r = read(wake_, &v, sizeof v);
            (void)r;
        }
        // The frame is off the queue by now, so one too large for `buf` costs only itself and the
        // next call goes on with its successor.
        if (f.size() > cap) {
            err = "receive: frame of " + std::to_string(f.size()) + " bytes dropped";
            return -1;
        }
        std::memcpy(buf, f.data(), f.size());
        return ssize_t(f.size());
    }

    station_addr address() const override { return addr_; }

    // Only the test in pass uses the address, so the change holds from the next frame read; frames
    // already on up_ are still delivered.
    bool set_address(const station_addr& a, std::string&) override {
        addr_ = a;
        return true;
    }

  private:
    void handle(const epoll_event& e) {
        uint64_t tag = e.data.u64;
        if (tag == TAG_LISTEN) return accept_all();
        if (tag == TAG_TIMER) {
            uint64_t v;
            // Reading the expiry count makes the timer unreadable again; without it epoll would
            // report the timer without end.
            ssize_t r = read(timer_, &v, sizeof v);
            (void)r;
            return check_stalls();
        }
        if (tag == TAG_WAKE) return;  // only keeps the descriptor readable while frames wait
        // An event may be for a peer that an earlier event of the same batch dropped or swept; its
        // id then finds a dead peer or none.
        peer* p = find(tag);
        if (!p || p->dead) return;
        if (e.events & EPOLLOUT) flush(*p);
        // flush may have dropped the peer, hence the second look at `dead`. Hang-ups and errors go
        // to read_from as well, where recv tells which it was.
        if (!p->dead && (e.events & (EPOLLIN | EPOLLHUP | EPOLLERR))) read_from(*p);
    }

    peer* find(uint64_t id) {
        for (auto& p : peers_)
            if (p.id == id) return &p;
        return nullptr;
    }

    void accept_all() {
        for (;;) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) tell(sys_error("stream: accept4"));
                return;
            }
            if (peers_.size() >= CONNS_MAX) {
                // The connection is accepted and then closed: left in the backlog it would keep
                // the listening socket readable.
                tell("stream: " + std::to_string(CONNS_MAX) +
                     " stations connected; one more refused");
                close(fd);
                continue;
            }
            peer p{};
            p.fd = fd;
            p.id = next_id_++;
            epoll_event e{};
            // EPOLLOUT is asked for only while bytes wait (want_out), since an idle socket is
            // nearly always writable and would wake the loop constantly.
            e.events = EPOLLIN;
            e.data.u64 = p.id;
            if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) {
                tell(sys_error("stream: epoll_ctl"));
                close(fd);
                continue;
            }
            // Ids start at FIRST_CONN, so id 3 is shown as station 1. They are not reused, so a
            // later station never takes the number of one that left.
            tell("stream: station " + std::to_string(p.id - FIRST_CONN + 1) + " connected");
            peers_.push_back(std::move(p));
        }
    }

    void read_from(peer& p) {
        ssize_t n;
        // One recv per event, so that a busy peer cannot hold up the others; epoll reports the
        // socket again while bytes remain.
        do n = recv(p.fd, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            drop(p, n == 0 ? "went away" : sys_error("recv"));
            return;
        }
        stream_feed(p.in, chunk_.data(), std::size_t(n));
        for (;;) {
            const uint8_t* f = nullptr;
            std::size_t len = 0;
            stream_next r = stream_take(p.in, f, len);
            if (r == stream_next::more) return;
            if (r == stream_next::bad_length) {
                // With a bad length the start of the next frame is unknown, so the stream cannot
                // be picked up again and the connection ends.
                drop(p, "announced a frame of " + std::to_string(len) + " bytes; dropped");
                return;
            }
            if (len >= 14) pass(p, f, len);  // shorter is no Ethernet frame
        }
    }

    // A frame from `from`: to every other station, and up when it is for the driver.
    void pass(const peer& from, const uint8_t* f, std::size_t n) {
        // A hub, not a switch: every other station gets the frame whatever its destination. put
        // may mark `q` dead but does not remove it, so the loop and `from` stay valid.
        for (auto& q : peers_)
            if (&q != &from) put(q, f, n);
        bool group = f[0] & 1;
        if (!group && std::memcmp(f, addr_.data(), 6) != 0) return;
        if (up_.size() >= UP_CAP) return;  // the driver is behind: lost, as on a busy wire
        // The eventfd is written only when up_ goes from empty to non-empty, and receive clears it
        // when up_ empties again, so it is readable just while frames wait.
        if (up_.empty()) {
            uint64_t one = 1;
            ssize_t r = write(wake_, &one, sizeof one);
            (void)r;
        }
        up_.emplace_back(f, f + n);
    }

    std::size_t waiting(const peer& p) const { return p.out.size() - p.out_start; }

    // Sends a frame as length and bytes, or queues what the socket does not take. A frame goes
    // into the stream whole or not at all, since a cut one would make the reader take later bytes
    // for a length.
    void put(peer& p, const uint8_t* f, std::size_t n) {
        if (p.dead) return;
        uint8_t h[STREAM_HEADER];
        stream_put_length(h, n);
        std::size_t done = 0;
        // Only an empty queue allows a direct write; otherwise this frame would overtake the bytes
        // still waiting.
        if (waiting(p) == 0) {
            iovec iov[2] = {{h, sizeof h}, {const_cast<uint8_t*>(f), n}};
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = 2;
            ssize_t w;
            // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, which drops that peer,
            // instead of a SIGPIPE that could end the process.
            do w = sendmsg(p.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
            while (w < 0 && errno == EINTR);
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                drop(p, sys_error("send"));
                return;
            }
            done = w < 0 ? 0 : std::size_t(w);
            if (done == sizeof h + n) return;
        } else if (waiting(p) + sizeof h + n > QUEUE_CAP) {
            // Lost for this station only; a queue that stays full gives it up.
            if (!p.full) {
                p.full = true;
                // Only the first refusal sets the time, so further lost frames do not put off the
                // deadline.
                p.full_since = clock_type::now();
                arm(p.full_since + STALL);
            }
            return;
        }
        // Taken before the bytes are added, since afterwards the queue is never empty here.
        bool was_empty = waiting(p) == 0;
        for (std::size_t i = done; i < sizeof h; i++) p.out.push_back(h[i]);
        // `done` counts header and frame together. With nothing sent, the whole header is queued
        // and `from` is 0; with sizeof h + 100 sent, no header byte is queued and `from` is 100.
        std::size_t from = done > sizeof h ? done - sizeof h : 0;
        p.out.insert(p.out.end(), f + from, f + n);
        if (was_empty) want_out(p, true);
    }

    void flush(peer& p) {
        while (waiting(p) > 0) {
            ssize_t w;
            do
                w = ::send(p.fd, p.out.data() + p.out_start, waiting(p),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
            while (w < 0 && errno == EINTR);
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (w < 0) {
                drop(p, sys_error("send"));
                return;
            }
            p.out_start += std::size_t(w);
            // Any progress ends the stall. The timer is left running; check_stalls passes over a
            // peer that is no longer full.
            p.full = false;  // it reads again
        }
        if (waiting(p) == 0) {
            p.out.clear();
            p.out_start = 0;
            want_out(p, false);
        } else if (p.out_start >= p.out.size() / 2) {
            // Sent bytes are cut off only once they make up half the buffer: with 1000 bytes and
            // 600 sent, 400 move to the front; with 300 sent, nothing moves. This keeps the
            // copying small against the bytes sent.
            p.out.erase(p.out.begin(), p.out.begin() + std::ptrdiff_t(p.out_start));
            p.out_start = 0;
        }
    }

    void want_out(peer& p, bool on) {
        epoll_event e{};
        e.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
        // EPOLL_CTL_MOD replaces the tag along with the events, so the id has to be given again.
        e.data.u64 = p.id;
        epoll_ctl(ep_, EPOLL_CTL_MOD, p.fd, &e);
    }

    // One timer serves all peers and is set for the earliest deadline. For queues full since 0 s
    // and 0.5 s it fires at 1 s, drops the first peer and is armed again for 1.5 s.
    void arm(clock_type::time_point when) {
        if (armed_ && armed_for_ <= when) return;
        auto left =
            std::max(when - clock_type::now(), clock_type::duration(std::chrono::milliseconds(1)));
        // At least 1 ms is left here: a timerfd set to zero would be disarmed, and a negative time
        // refused.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        itimerspec t{};
        t.it_value.tv_sec = ns / 1000000000;
        t.it_value.tv_nsec = ns % 1000000000;
        timerfd_settime(timer_, 0, &t, nullptr);
        armed_ = true;
        armed_for_ = when;
    }

    void check_stalls() {
        // The timer fires once per setting. This must come before the loop, or arm would compare
        // with the deadline just passed and return without setting anything.
        armed_ = false;
        auto now = clock_type::now();
        for (auto& p : peers_) {
            if (p.dead || !p.full) continue;
            // A queue full at 0 s that drained and filled again at 0.7 s has stalled for only 0.3
            // s when the timer fires at 1 s, so it gets until 1.7 s.
            if (now - p.full_since >= STALL)
                drop(p, "stopped reading (its queue stayed full); dropped");
            else
                arm(p.full_since + STALL);
        }
        sweep();
    }

    // Marks and reports only, since callers still hold a reference to the peer. The first reason
    // is the one told; later calls do nothing.
    void drop(peer& p, const std::string& why) {
        if (p.dead) return;
        p.dead = true;
        tell("stream: station " + std::to_string(p.id - FIRST_CONN + 1) + " " + why);
    }

    // Closes dropped peers; only here, so that no loop over the peers loses its place.
    void sweep() {
        for (auto& p : peers_) {
            if (!p.dead) continue;
            epoll_ctl(ep_, EPOLL_CTL_DEL, p.fd, nullptr);
            close(p.fd);
        }
        // Moves the remaining peers, so no pointer or reference to a peer may be used after a
        // sweep.
        std::erase_if(peers_, [](const peer& p) { return p.dead; });
    }

    void tell(const std::string& text) {
        if (note_) note_(text);
    }

    int listen_, ep_, timer_, wake_;
    std::string path_;
    ino_t ino_;
    station_addr addr_;
    attach_note note_;
    // Read buffer shared by all peers; its bytes matter only within one read_from call.
    std::vector<uint8_t> chunk_;
    std::vector<peer> peers_;
    std::deque<std::vector<uint8_t>> up_;
    uint64_t next_id_ = FIRST_CONN;
    bool armed_ = false;
    // Means something only while armed_ is true.
    clock_type::time_point armed_for_{};
};

// Level-triggered (no EPOLLET): what one call leaves undone is reported again, which receive and
// read_from count on.
bool watch(int ep, int fd, uint64_t tag, std::string& err) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = tag;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) == 0) return true;
    err = sys_error("epoll_ctl");
    return false;
}

// The socket file was made 0600; now group `gid` gets in. Never through a symlink that
// someone put in its place: the file is opened without following one, and changed
// through that descriptor.
bool open_to_group(const std::string& path, gid_t gid, std::string& err) {
    // O_PATH with O_NOFOLLOW opens a symlink itself rather than failing, so it is the S_ISSOCK
    // test below that turns one away.
    int pfd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) {
        err = sys_error("open " + path);
        return false;
    }
    struct stat st {};
    // The group is changed before the mode: the other way round, the file's first group would have
    // access for a moment. The chmod goes through /proc/self/fd because fchmod does not take an
    // O_PATH descriptor.
    bool ok = fstat(pfd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
    if (!ok) {
        err = path + ": replaced while it was made";
    } else if (fchownat(pfd, "", uid_t(-1), gid, AT_EMPTY_PATH) != 0) {
        err = sys_error("chown " + path);
        ok = false;
    } else if (chmod(("/proc/self/fd/" + std::to_string(pfd)).c_str(), 0660) != 0) {
        err = sys_error("chmod " + path);
        ok = false;
    }
    close(pfd);
    return ok;
}

// Binds and listens at `path` with the socket file's mode and group set before anyone
// can connect; -1 with `err` set on failure.
int listen_at(const std::string& path, const std::string& group, std::string& err) {
    gid_t gid = 0;
    if (!group.empty()) {
        // getgrnam returns null both for an unknown group and on an error; errno still 0 means the
        // group does not exist.
        errno = 0;
        struct group* g = getgrnam(group.c_str());
        if (!g) {
            err = "group " + group + (errno ? sys_error("") : ": no such group");
            return -1;
        }
        gid = g->gr_gid;
    }
    switch (probe_socket(path, SOCK_STREAM)) {
        case SOCKET_ABSENT:
            break;
        case SOCKET_STALE:
            // ENOENT is fine: the stale file has gone in the meantime.
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                err = sys_error("unlink " + path);
                return -1;
            }
            break;
        case SOCKET_LIVE:
            err = path + ": another program listens there";
            return -1;
        case SOCKET_OTHER:
            err = path + ": exists and is not a socket (left alone)";
            return -1;
    }
    sockaddr_un sa;
    if (!unix_addr(path, sa, err)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = sys_error("socket AF_UNIX");
        return -1;
    }
    // bind creates the file with 0777 less the umask, so 0177 gives 0600. The umask belongs to the
    // whole process and is put back at once.
    mode_t old = umask(0177);
    int b = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int e = errno;
    umask(old);
    if (b != 0) {
        errno = e;
        err = sys_error("bind " + path);
        close(fd);
        return -1;
    }
    // listen comes last: until then connects are refused, so nobody gets in before group and mode
    // are set.
    bool ok = group.empty() || open_to_group(path, gid, err);
    if (ok && listen(fd, 16) != 0) {
        err = sys_error("listen " + path);
        ok = false;
    }
    if (!ok) {
        unlink(path.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<attachment> open_stream_hub(const std::string& path, const std::string& group,
                                            const station_addr& addr, attach_note note,
                                            std::string& err) {
    if (addr[0] & 1) {
        err = "a group address cannot be a station's";
        return nullptr;
    }
    int lfd = listen_at(path, group, err);
    if (lfd < 0) return nullptr;
    struct stat st {};
    // The inode lets the hub's destructor recognise its own socket file.
    lstat(path.c_str(), &st);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep < 0 || timer < 0 || wake < 0) {
        err = sys_error(ep < 0 ? "epoll_create1" : timer < 0 ? "timerfd_create" : "eventfd");
    } else if (watch(ep, lfd, TAG_LISTEN, err) && watch(ep, timer, TAG_TIMER, err) &&
               watch(ep, wake, TAG_WAKE, err)) {
        return std::make_unique<stream_hub>(lfd, ep, timer, wake, path, st.st_ino, addr,
                                            std::move(note));
    }
    // Reached only on failure; on success the hub owns all four descriptors and the socket file. A
    // descriptor that was not created is negative and skipped.
    for (int fd : {ep, timer, wake})
        if (fd >= 0) close(fd);
    unlink(path.c_str());
    close(lfd);
    return nullptr;
}
