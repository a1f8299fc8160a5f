// The socket transport to `pktdrv`: one SOCK_SEQPACKET connection per vector, kept open
// for the life of the program. A caller reads its own reply, and the frames before it; a
// receive thread per connection takes the frames that come between calls.
#include "platform/pd_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "proto/pd_wire.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint16_t UNREACHABLE = 15;                  // no_interface
constexpr int GREETING_WAIT_MS = 2000;                // ms
constexpr int REPLY_WAIT_MS = 5000;                   // ms; set_address may cycle a link
constexpr auto SPIN = std::chrono::microseconds(60);  // looking for a reply before sleeping
constexpr int DRAIN = 64;                             // messages read per wake-up
constexpr auto BUSY = std::chrono::milliseconds(1);   // since a frame: more are likely

std::atomic<clock_type::rep> last_frame{0};  // when a frame was last handed on

// One connection to the driver at a vector.
struct link {
    int fd = -1;
    uint8_t greeting[PD_GREETING_SIZE] = {};
    std::size_t greeting_len = 0;
    std::thread rx;
    std::atomic<bool> dead{false};

    // Held by whoever reads the socket: the receive thread between calls, a caller from
    // before its call is sent until its reply is read. So every message is handled in the
    // order the driver sent it, and a caller takes its reply itself without a hand-over.
    std::mutex reader_mu;

    std::mutex receivers_mu;
    std::vector<std::pair<uint16_t, pd_receiver_fn>> receivers;

    ~link() {
        if (fd >= 0) shutdown(fd, SHUT_RDWR);  // ends the receive thread's wait
        if (rx.joinable()) rx.join();
        if (fd >= 0) close(fd);
    }
};

void set_receiver(link& l, uint16_t handle, pd_receiver_fn fn) {
    std::lock_guard g(l.receivers_mu);
    for (auto& r : l.receivers) {
        if (r.first == handle) {
            r.second = fn;
            return;
        }
    }
    l.receivers.emplace_back(handle, fn);
}

void drop_receiver(link& l, uint16_t handle) {
    std::lock_guard g(l.receivers_mu);
    for (std::size_t i = 0; i < l.receivers.size(); i++) {
        if (l.receivers[i].first == handle) {
            l.receivers.erase(l.receivers.begin() + i);
            return;
        }
    }
}

pd_receiver_fn receiver_of(link& l, uint16_t handle) {
    std::lock_guard g(l.receivers_mu);
    for (auto& r : l.receivers)
        if (r.first == handle) return r.second;
    return nullptr;
}

ssize_t read_message(link& l, uint8_t* buf);

// Hands a frame to its handle's receiver the way a driver does: ask for an area, copy,
// tell it the copy is complete.
void deliver(link& l, const pd_wire_msg& m) {
    if (m.data_len != m.regs.cx) return;
    pd_receiver_fn fn = receiver_of(l, m.regs.bx);
    if (!fn) return;
    uint8_t* area = fn(0, m.regs.bx, m.regs.cx, nullptr);
    if (!area) return;
    if (m.data_len) std::memcpy(area, m.data, m.data_len);
    fn(1, m.regs.bx, m.regs.cx, area);
    last_frame.store(clock_type::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// The frames waiting on `l`, handed on without waiting, unless another thread reads it.
void take_waiting(link& l) {
    // Looked at first without the lock: taking it for nothing would keep waking a receive
    // thread that waits for it.
    uint8_t peek;
    if (recv(l.fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
    std::unique_lock g(l.reader_mu, std::try_to_lock);
    if (!g) return;
    uint8_t buf[PD_WIRE_MAX];
    for (int i = 0; i < DRAIN; i++) {
        ssize_t n = read_message(l, buf);
        if (n <= 0) return;
        pd_wire_msg m;
        if (pd_wire_decode(buf, std::size_t(n), m) && m.kind == PD_WIRE_FRAME) deliver(l, m);
    }
}

// One message off the socket, without waiting: its size, 0 when none is there, -1 when
// the driver went away (or we are closing).
ssize_t read_message(link& l, uint8_t* buf) {
    for (;;) {
        ssize_t n = recv(l.fd, buf, PD_WIRE_MAX, MSG_DONTWAIT);
        if (n > 0) return n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        l.dead = true;
        return -1;
    }
}

// Frames and replies between calls. A reply read here came after its caller gave up.
void receive_loop(link* l) {
    uint8_t buf[PD_WIRE_MAX];
    while (!l->dead) {
        pollfd p{l->fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            l->dead = true;
            break;
        }
        for (int i = 0; i < DRAIN; i++) {
            // Given up between messages, so that a call waits for one frame at most.
            std::lock_guard g(l->reader_mu);
            ssize_t n = read_message(*l, buf);
            if (n <= 0) break;
            pd_wire_msg m;
            if (pd_wire_decode(buf, std::size_t(n), m) && m.kind == PD_WIRE_FRAME) deliver(*l, m);
        }
    }
}

// Frames and replies are trusted from a driver of this user or root, or from the owner of
// a driver directory that nobody else may write to: only that owner can have put a
// socket there (a service's driver, which this program reaches through its group).
bool trusted_driver(uid_t peer) {
    if (peer == geteuid() || peer == 0) return true;
    struct stat st;
    return lstat(driver_dir().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == peer &&
           (st.st_mode & 022) == 0;
}

// Connects to the driver at `vector` and reads its greeting; nullptr when none answers.
std::shared_ptr<link> open_link(uint8_t vector) {
    char name[5];
    pd_vector_name(vector, name);
    std::string path = driver_dir() + "/" + name;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return nullptr;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

    auto l = std::make_shared<link>();
    l->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (l->fd < 0) return nullptr;
    if (connect(l->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return nullptr;
    ucred peer{};
    socklen_t plen = sizeof peer;
    if (getsockopt(l->fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen) != 0 || !trusted_driver(peer.uid))
        return nullptr;
    pollfd p{l->fd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, GREETING_WAIT_MS);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return nullptr;
    uint8_t buf[PD_WIRE_MAX];
    ssize_t n = recv(l->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return nullptr;
    l->greeting_len = std::min<std::size_t>(std::size_t(n), PD_GREETING_SIZE);
    std::memcpy(l->greeting, buf, l->greeting_len);
    if (pd_wire_is_driver(l->greeting, l->greeting_len)) l->rx = std::thread(receive_loop, l.get());
    return l;
}

void fail(pd_call_out& out, uint16_t code) {
    out.carry = true;
    out.regs = pd_regs{};
    out.regs.dx = uint16_t(code << 8);
    out.data_len = 0;
}

class socket_transport final : public pd_transport {
  public:
    bool peek_vector(uint8_t vector, uint8_t greeting[16]) override {
        std::lock_guard g(mu_);
        std::shared_ptr<link> l = get(vector);
        if (!l) return false;
        std::memset(greeting, 0, 16);
        std::memcpy(greeting, l->greeting, l->greeting_len);
        return true;
    }

    void call(uint8_t vector, const pd_call_in& in, pd_call_out& out) override {
        if (in.data_len > PD_DATA_MAX)
            return fail(out, in.regs.ax >> 8 == PD_SEND_PKT ? 12 : 11);  // cant_send, bad_command
        // A driver that went away since the last call may have been started anew.
        for (int attempt = 0; attempt < 2; attempt++) {
            std::shared_ptr<link> l;
            {
                std::lock_guard g(mu_);
                l = get(vector);
            }
            if (!l || !l->rx.joinable()) break;
            if (call_on(*l, in, out)) return;
            if (!l->dead) return fail(out, UNREACHABLE);
        }
        fail(out, UNREACHABLE);
    }

    void take_frames() {
        std::unique_lock g(mu_, std::try_to_lock);
        if (!g) return;
        for (auto& l : links_)
            if (l && l->rx.joinable() && !l->dead) take_waiting(*l);
    }

    void hang_up() override {
        std::lock_guard g(mu_);
        for (auto& slot : links_) slot.reset();  // the link's end joins its receive thread
    }

  private:
    // False when the call could not be sent.
    bool call_on(link& l, const pd_call_in& in, pd_call_out& out) {
        std::lock_guard rg(l.reader_mu);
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
        std::size_t n = pd_wire_encode(m, buf);
        ssize_t sent;
        do sent = send(l.fd, buf, n, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent != ssize_t(n)) {
            if (sent < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
                l.dead = true;
                return false;
            }
            fail(out, UNREACHABLE);
            return true;
        }

        pd_wire_msg r;
        if (!read_reply(l, seq, buf, r)) {
            fail(out, UNREACHABLE);
            return true;
        }
        // Registered before the next message is read, so that no frame of the new handle
        // can come before its receiver is known.
        if (function == PD_ACCESS_TYPE && r.function == PD_ACCESS_TYPE && !r.carry)
            set_receiver(l, r.regs.ax, in.receiver);
        out.carry = r.carry;
        out.regs = r.regs;
        out.data_len = r.data_len;
        if (r.data_len) std::memcpy(out.data, r.data, r.data_len);
        if (function == PD_RELEASE_TYPE && !r.carry) drop_receiver(l, in.regs.bx);
        return true;
    }

    // Reads until the reply to call `seq` comes, handing on the frames before it; false
    // when the driver went away or did not answer in time. The reply usually comes within
    // microseconds, so look for it a little before sleeping.
    static bool read_reply(link& l, uint32_t seq, uint8_t* buf, pd_wire_msg& r) {
        auto now = clock_type::now();
        auto spin_end = now + SPIN;
        auto deadline = now + std::chrono::milliseconds(REPLY_WAIT_MS);
        for (;;) {
            ssize_t n = read_message(l, buf);
            if (n < 0) return false;
            if (n > 0) {
                if (!pd_wire_decode(buf, std::size_t(n), r)) continue;
                if (r.kind == PD_WIRE_FRAME) deliver(l, r);
                // Another reply came after its caller gave up.
                if (r.kind == PD_WIRE_REPLY && r.seq == seq) return true;
                continue;
            }
            now = clock_type::now();
            if (now >= deadline) return false;
            if (now < spin_end) continue;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd p{l.fd, POLLIN, 0};
            if (poll(&p, 1, int(left)) < 0 && errno != EINTR) return false;
        }
    }

    // The connection at `vector`, opened anew when there is none or the driver went away.
    std::shared_ptr<link> get(uint8_t vector) {
        if (vector < PD_VECTOR_FIRST || vector > PD_VECTOR_LAST) return nullptr;
        auto& slot = links_[vector - PD_VECTOR_FIRST];
        if (slot && (slot->dead || !slot->rx.joinable())) slot.reset();
        if (!slot) slot = open_link(vector);
        return slot;
    }

    std::mutex mu_;
    std::atomic<uint32_t> seq_{0};
    std::array<std::shared_ptr<link>, PD_VECTOR_LAST - PD_VECTOR_FIRST + 1> links_;
};

socket_transport& the_transport() {
    static socket_transport t;
    return t;
}

}  // namespace

pd_transport& pd_system_transport() {
    return the_transport();
}

bool pd_socket_busy() {
    auto since =
        clock_type::now().time_since_epoch().count() - last_frame.load(std::memory_order_relaxed);
    return since < clock_type::duration(BUSY).count();
}

void pd_socket_take_frames() {
    the_transport().take_frames();
}

std::string driver_dir() {
    if (const char* d = std::getenv("PKTDRV_DIR"); d && *d) return d;
    if (geteuid() == 0) return "/run/pktdrv";
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/pktdrv";
    return "/tmp/pktdrv-" + std::to_string(geteuid());
}
