// The link over the packet driver binding of net/.
#include "client/driver_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "attach/unix_path.h"
#include "net/pd.h"
#include "net/pd_again.h"
#include "net/pd_helpers.h"
#include "net/pkt_buffer.h"
#include "pc/std_output.h"
#include "platform/attention.h"
#include "platform/pd_socket.h"
#include "platform/sleep.h"
#include "proto/frame.h"
#include "proto/pd_wire.h"

namespace {

// Shows the driver search one vector only, so that pd_find_driver settles on it.
class one_vector_transport : public pd_transport {
  public:
    uint8_t vector = 0x60;
    pd_transport* inner = nullptr;  // installed before: the system's transport or a fake
    bool peek_vector(uint8_t v, uint8_t greeting[16]) override {
        return v == vector && inner->peek_vector(v, greeting);
    }
    void call(uint8_t v, const pd_call_in& in, pd_call_out& out) override {
        inner->call(v, in, out);
    }
    void hang_up() override { inner->hang_up(); }
    bool driver_lost(uint8_t v) override { return inner->driver_lost(v); }
    bool worth_a_look(uint8_t v) override { return inner->worth_a_look(v); }
};

constexpr int RELINK_WAIT_MS = 5000;  // for a new driver at the vector after ours went away

// Why no driver answered at `vector`, where the system can say more than that none is
// there: the errno of a connect to its socket, "" when the socket is simply missing.
std::string why_no_driver(uint8_t vector) {
    char name[5];
    pd_vector_name(vector, name);
    std::string path = driver_dir() + "/" + name;
    sockaddr_un sa;
    std::string too_long;
    if (!unix_addr(path, sa, too_long)) return "";
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket AF_UNIX: ") + std::strerror(errno);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int e = errno;
    ucred peer{};
    socklen_t plen = sizeof peer;
    bool stranger = r == 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen) == 0 &&
                    !pd_trusted_driver(peer.uid);
    close(fd);
    // Another user's driver is not trusted with this program's frames.
    if (stranger)
        return path + ": the driver runs as another user (uid " + std::to_string(peer.uid) + ")";
    if (r == 0 || e == ENOENT || e == ECONNREFUSED) return "";
    return "connect " + path + ": " + std::strerror(e);
}

one_vector_transport selector;

class driver_link : public station_link {
  public:
    driver_link(uint16_t handle, station_addr self) : handle_(handle), self_(self) {}
    ~driver_link() override {
        release_type(handle_);
        pd_set_transport(selector.inner);
    }

    bool send(const uint8_t* frame, std::size_t n, std::string& err) override {
        if (!relinked(err)) return false;
        if (uint16_t code = send_pkt(frame, static_cast<uint16_t>(n))) {
            err = std::string("send_pkt: ") + pd_error_name(code);
            return false;
        }
        return true;
    }

    ssize_t receive(uint8_t* buf, std::size_t cap, std::string& err) override {
        if (!relinked(err)) return -1;
        pkt_buffer* b = nullptr;
        if (queue_get(&receive_queue, &b)) {
            ssize_t n = copy_out(b, buf, cap);
            queue_put(&free_list, &b);
            return n;
        }
        // With the pool dry the driver left one frame in the spare.
        if (spare_state.load() == 2) {
            ssize_t n = copy_out(&spare_buffer, buf, cap);
            spare_state.store(0);
            return n;
        }
        return 0;
    }

    void wait(int timeout_ms) override {
        attention.store(0);
        if (receive_queue.head || spare_state.load() == 2) return;
        if (pd_driver_lost()) return;  // receive() relinks, or ends the job
        sleep_wait(timeout_ms);
    }

    station_addr address() const override { return self_; }

  private:
    // When our driver went away: registers at the new one that answers at the vector
    // within RELINK_WAIT_MS, sleeping meanwhile. False with `err` when none did.
    bool relinked(std::string& err) {
        if (!failed_text_.empty()) {
            err = failed_text_;
            return false;
        }
        if (!pd_driver_lost()) return true;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(RELINK_WAIT_MS);
        uint16_t r = PD_NOT_YET;
        while (std::chrono::steady_clock::now() < until) {
            r = pd_register_again(FRAME_TYPE_BYTES, sizeof FRAME_TYPE_BYTES, pd_receiver, &handle_,
                                  self_.data());
            if (r != PD_NOT_YET) break;
            attention.store(0);
            sleep_wait(100);  // ends early when the driver directory changes
        }
        if (r == 0) return true;
        char vec[5];
        pd_vector_name(pd_vector(), vec);
        failed_text_ =
            std::string("the packet driver at ") + vec + " went away" +
            (r == PD_NOT_YET ? " and no new one answered"
                             : std::string(", and the new one refused: ") + pd_error_name(r));
        err = failed_text_;
        return false;
    }

    static ssize_t copy_out(const pkt_buffer* b, uint8_t* buf, std::size_t cap) {
        std::size_t n = std::min<std::size_t>({b->received, sizeof b->frame, cap});
        std::memcpy(buf, b->frame, n);
        return static_cast<ssize_t>(n);
    }

    uint16_t handle_;
    station_addr self_;
    std::string failed_text_;
};

}  // namespace

std::unique_ptr<station_link> open_driver_link(uint8_t vector, std::string& err) {
    char vec[5];
    pd_vector_name(vector, vec);
    selector.vector = vector;
    if (&pd_get_transport() != &selector) selector.inner = &pd_get_transport();
    pd_set_transport(&selector);
    auto restore = [] { pd_set_transport(selector.inner); };
    if (!pd_find_driver()) {
        restore();
        err = why_no_driver(vector);
        if (err.empty())
            err = std::string("no packet driver at vector ") + vec + " (driver directory " +
                  driver_dir() + ")";
        return nullptr;
    }
    pool_fill(&free_list);
    uint16_t handle = 0;
    pd_failure f;
    if (pd_access_own_type(FRAME_TYPE_BYTES, sizeof FRAME_TYPE_BYTES, pd_receiver, &handle, &f)) {
        restore();
        err = std::string(f.call) + " at " + vec + ": " + pd_error_name(f.code);
        if (f.code == TYPE_INUSE && std::strcmp(f.call, "access_type") == 0)
            err += " (another program of this station uses the print service)";
        return nullptr;
    }
    station_addr self{};
    uint16_t len = static_cast<uint16_t>(self.size());
    if (uint16_t code = get_address(handle, self.data(), &len)) {
        release_type(handle);
        restore();
        err = std::string("get_address: ") + pd_error_name(code);
        return nullptr;
    }
    return std::make_unique<driver_link>(handle, self);
}
