// The socket transport to `pktdrv`: one SOCK_SEQPACKET connection per vector, kept open
// for the life of the program, and a receive thread per connection that takes replies
// and frames off it in order.
#include "pc/pd_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pc/pd_wire.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint16_t UNREACHABLE = 15;                  // no_interface
constexpr int GREETING_WAIT_MS = 2000;                // ms
constexpr int REPLY_WAIT_MS = 5000;                   // ms; set_address may cycle a link
constexpr auto SPIN = std::chrono::microseconds(60);  // polling after activity

// One connection to the driver at a vector.
struct link {
    int fd = -1;
    uint8_t greeting[PD_GREETING_SIZE] = {};
    std::size_t greeting_len = 0;
    std::thread rx;
    std::atomic<bool> dead{false};

    std::mutex call_mu;  // one call at a time on this connection

    // The reply slot: the receive thread fills it for the call numbered `want_seq`.
    std::mutex mu;
    std::condition_variable cv;
    uint32_t want_seq = 0;
    uint8_t want_function = 0;
    pd_receiver_fn pending_receiver = nullptr;  // of an access_type under way
    std::atomic<uint32_t> ready_seq{0};
    uint8_t reply[PD_WIRE_MAX];
    std::size_t reply_len = 0;

    std::mutex receivers_mu;
    std::vector<std::pair<uint16_t, pd_receiver_fn>> receivers;

    ~link() {
        if (fd >= 0) shutdown(fd, SHUT_RDWR);  // ends the receive thread's recv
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
}

void take_reply(link& l, const pd_wire_msg& m, const uint8_t* buf, std::size_t n) {
    {
        std::lock_guard g(l.mu);
        if (m.seq == 0 || m.seq != l.want_seq) return;  // a reply that came too late
        // Registered here, before the next message is read, so that no frame of the new
        // handle can come before its receiver is known.
        if (m.function == PD_ACCESS_TYPE && l.want_function == PD_ACCESS_TYPE && !m.carry)
            set_receiver(l, m.regs.ax, l.pending_receiver);
        std::memcpy(l.reply, buf, n);
        l.reply_len = n;
        l.ready_seq.store(m.seq, std::memory_order_release);
    }
    l.cv.notify_one();
}

void receive_loop(link* l) {
    uint8_t buf[PD_WIRE_MAX];
    auto last = clock_type::now();
    for (;;) {
        bool spinning = clock_type::now() - last < SPIN;
        ssize_t n = recv(l->fd, buf, sizeof buf, spinning ? MSG_DONTWAIT : 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;
        }
        if (n == 0) break;  // the driver went away, or we are closing
        last = clock_type::now();
        pd_wire_msg m;
        if (!pd_wire_decode(buf, std::size_t(n), m)) continue;
        if (m.kind == PD_WIRE_FRAME)
            deliver(*l, m);
        else if (m.kind == PD_WIRE_REPLY)
            take_reply(*l, m, buf, std::size_t(n));
    }
    {
        std::lock_guard g(l->mu);
        l->dead = true;
    }
    l->cv.notify_all();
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
    // Frames and replies are trusted only from a driver of this user or root.
    ucred peer{};
    socklen_t plen = sizeof peer;
    if (getsockopt(l->fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen) != 0 ||
        (peer.uid != geteuid() && peer.uid != 0))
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

    void hang_up() override {
        std::lock_guard g(mu_);
        for (auto& slot : links_) slot.reset();  // the link's end joins its receive thread
    }

  private:
    // False when the call could not be sent.
    bool call_on(link& lk, const pd_call_in& in, pd_call_out& out) {
        link* l = &lk;
        std::lock_guard cg(l->call_mu);
        uint8_t function = uint8_t(in.regs.ax >> 8);
        uint32_t seq;
        {
            std::lock_guard g(l->mu);
            seq = ++seq_;
            if (seq == 0) seq = ++seq_;  // 0 marks frames
            l->want_seq = seq;
            l->want_function = function;
            l->pending_receiver = in.receiver;
        }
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
        do sent = send(l->fd, buf, n, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent != ssize_t(n)) {
            if (sent < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
                std::lock_guard g(l->mu);
                l->dead = true;
                return false;
            }
            fail(out, UNREACHABLE);
            return true;
        }

        pd_wire_msg r;
        if (!wait_reply(*l, seq) || !pd_wire_decode(l->reply, l->reply_len, r)) {
            fail(out, UNREACHABLE);
            return true;
        }
        out.carry = r.carry;
        out.regs = r.regs;
        out.data_len = r.data_len;
        if (r.data_len) std::memcpy(out.data, r.data, r.data_len);
        if (function == PD_RELEASE_TYPE && !r.carry) drop_receiver(*l, in.regs.bx);
        return true;
    }

    // The connection at `vector`, opened anew when there is none or the driver went away.
    std::shared_ptr<link> get(uint8_t vector) {
        if (vector < PD_VECTOR_FIRST || vector > PD_VECTOR_LAST) return nullptr;
        auto& slot = links_[vector - PD_VECTOR_FIRST];
        if (slot && (slot->dead || !slot->rx.joinable())) slot.reset();
        if (!slot) slot = open_link(vector);
        return slot;
    }

    // The reply usually comes within microseconds, so look for it a little before sleeping.
    static bool wait_reply(link& l, uint32_t seq) {
        auto spin_end = clock_type::now() + SPIN;
        while (clock_type::now() < spin_end) {
            if (l.ready_seq.load(std::memory_order_acquire) == seq) return true;
            if (l.dead) break;
        }
        std::unique_lock g(l.mu);
        bool got = l.cv.wait_for(g, std::chrono::milliseconds(REPLY_WAIT_MS), [&] {
            return l.ready_seq.load(std::memory_order_acquire) == seq || l.dead;
        });
        bool ok = got && l.ready_seq.load(std::memory_order_acquire) == seq;
        l.want_seq = 0;
        return ok;
    }

    std::mutex mu_;
    std::atomic<uint32_t> seq_{0};
    std::array<std::shared_ptr<link>, PD_VECTOR_LAST - PD_VECTOR_FIRST + 1> links_;
};

}  // namespace

pd_transport& pd_system_transport() {
    static socket_transport t;
    return t;
}

std::string driver_dir() {
    if (const char* d = std::getenv("PKTDRV_DIR"); d && *d) return d;
    if (geteuid() == 0) return "/run/pktdrv";
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/pktdrv";
    return "/tmp/pktdrv-" + std::to_string(geteuid());
}
