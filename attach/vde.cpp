// A port of a VDE switch. The data and control descriptors of libvdeplug and a timer
// for joining again sit in one epoll descriptor of the port's own, the descriptor that
// the driver's loop watches. The switch is silent on the control descriptor after the
// handshake; its end (EOF) there means the switch is gone.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

extern "C" {
#include <libvdeplug.h>
}

#include "attach/sys_error.h"
#include "attach/vde.h"

namespace {

using std::chrono::milliseconds;

// The wait doubles after each failed try: 100, 200, 400, 800, 1600 and then 2000 ms, where
// std::min holds it.
constexpr milliseconds FIRST_RETRY{100};
constexpr milliseconds LAST_RETRY{2000};  // the back-off grows to this and stays
constexpr int DRAIN = 64;                 // frames taken per call before the loop looks round
// Stored in each epoll event so that receive can tell which descriptor woke it.
constexpr uint64_t TAG_DATA = 1, TAG_CTL = 2, TAG_TIMER = 3;

// Joins the switch; nullptr with `err` set when it is not there.
VDECONN* join(const std::string& dir, std::string& err) {
    // vde_open takes a pointer to non-const characters, so it gets a writable, zero-terminated
    // copy.
    std::vector<char> url(dir.begin(), dir.end());
    url.push_back(0);
    char descr[] = "tarvelin";
    // Cleared so that a leftover value is not reported as the reason when vde_open fails without
    // setting errno.
    errno = 0;
    // NULL open arguments: a mode of 0 in them would make the switch refuse the port.
    VDECONN* c = vde_open(url.data(), descr, nullptr);
    if (!c) {
        err = "vde_open " + dir + ": " + (errno ? std::strerror(errno) : "no switch there");
        return nullptr;
    }
    // receive reads until EAGAIN, and send treats EAGAIN as a lost frame; on a blocking descriptor
    // both could stall the driver's loop.
    int fl = fcntl(vde_datafd(c), F_GETFL);
    fcntl(vde_datafd(c), F_SETFL, fl | O_NONBLOCK);
    return c;
}

class vde_port final : public attachment {
  public:
    // Takes over the connection, the epoll descriptor and the timer, and releases them in the
    // destructor. The connection must not be null, because watch_conn asks it for its descriptors.
    vde_port(VDECONN* c, int ep, int timer, std::string dir, station_addr a, attach_note note)
        : conn_(c),
          ep_(ep),
          timer_(timer),
          dir_(std::move(dir)),
          addr_(a),
          note_(std::move(note)),
          buf_(VDE_ETHBUFSIZE) {
        watch_conn();
    }
    ~vde_port() override {
        if (conn_) vde_close(conn_);
        close(timer_);
        close(ep_);
    }

    int fd() const override { return ep_; }

    bool send(const uint8_t* frame, std::size_t n, std::string& err) override {
        // The connection is null from the moment check_switch sees the switch go until retry joins
        // it again; frames sent in between are refused.
        if (!conn_) {
            err = "vde " + dir_ + ": the switch is away";
            return false;
        }
        for (;;) {
            ssize_t w = vde_send(conn_, frame, n, 0);
            if (w >= 0) return true;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;  // lost, as on a busy wire
            err = sys_error("vde_send " + dir_);
            return false;
        }
    }

    // Works in two steps: first the pending events, which may drop or restore the connection, then
    // the frames. Losing and rejoining the switch is thus handled inside this call, and the notes
    // are given from here too.
    ssize_t receive(uint8_t* buf, std::size_t cap, std::string& err) override {
        epoll_event ev[4];
        int k;
        // A timeout of 0 only collects what is ready and does not wait.
        do k = epoll_wait(ep_, ev, 4, 0);
        while (k < 0 && errno == EINTR);
        if (k < 0) {
            err = sys_error("epoll_wait");
            return -1;
        }
        // TAG_DATA needs no branch, because the loop below tries to read whichever event came.
        for (int i = 0; i < k; i++) {
            if (ev[i].data.u64 == TAG_CTL) check_switch();
            if (ev[i].data.u64 == TAG_TIMER) retry();
        }
        // The connection is tested after the events because check_switch may just have closed it.
        // Skipped frames and interrupted reads count towards DRAIN as well, so a flood of foreign
        // frames cannot keep the loop here.
        for (int i = 0; conn_ && i < DRAIN; i++) {
            ssize_t n = vde_recv(conn_, buf_.data(), buf_.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            if (n < 0) {
                err = sys_error("vde_recv " + dir_);
                return -1;
            }
            // An Ethernet header is 14 bytes: two addresses of 6 and a type of 2. The address
            // comparison below relies on at least that much.
            if (n < 14) continue;  // no Ethernet frame
            // The switch floods unicast for stations it has not learned yet.
            if (!(buf_[0] & 1) && std::memcmp(buf_.data(), addr_.data(), 6) != 0) continue;
            // The frame has already been taken from the switch, so it is lost, and the next call
            // goes on with the following one.
            if (std::size_t(n) > cap) {
                err = "receive: frame of " + std::to_string(n) + " bytes dropped";
                return -1;
            }
            std::memcpy(buf, buf_.data(), std::size_t(n));
            return n;
        }
        // Frames may still be waiting after DRAIN rounds. The epoll watch is level-triggered, so
        // the port's descriptor stays readable and brings the caller back.
        return 0;
    }

    station_addr address() const override { return addr_; }

    bool set_address(const station_addr& a, std::string&) override {
        addr_ = a;
        return true;
    }

  private:
    // Called for each new connection, from the constructor and from retry, since a rejoined switch
    // comes with new descriptors.
    void watch_conn() {
        for (auto [fd, tag] :
             {std::pair{vde_datafd(conn_), TAG_DATA}, {vde_ctlfd(conn_), TAG_CTL}}) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = tag;
            epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
        }
    }

    void check_switch() {
        if (!conn_) return;
        char b[256];
        ssize_t n = recv(vde_ctlfd(conn_), b, sizeof b, MSG_DONTWAIT);
        // Bytes that do arrive are read and dropped, and a read that merely has nothing yet is no
        // sign of loss. End of file and other errors fall through to the closing below.
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
        // Both descriptors leave the epoll set while the connection still exists, since vde_close
        // ends it and they could not be asked for afterwards.
        epoll_ctl(ep_, EPOLL_CTL_DEL, vde_datafd(conn_), nullptr);
        epoll_ctl(ep_, EPOLL_CTL_DEL, vde_ctlfd(conn_), nullptr);
        vde_close(conn_);
        conn_ = nullptr;
        tell("vde: the switch at " + dir_ + " went away; joining again when it is back");
        // A new outage starts again with the short wait, whatever the last one had grown to.
        wait_ = FIRST_RETRY;
        arm();
    }

    void retry() {
        uint64_t v;
        // Reading clears the expiry; without it the timer would stay readable and wake the loop
        // without end.
        ssize_t r = read(timer_, &v, sizeof v);
        (void)r;
        if (conn_) return;
        std::string err;
        conn_ = join(dir_, err);
        if (!conn_) {
            // The wait is doubled before arming, so after the first try at 100 ms the second comes
            // 200 ms later.
            wait_ = std::min(wait_ * 2, LAST_RETRY);
            arm();
            return;
        }
        watch_conn();
        tell("vde: joined the switch at " + dir_ + " again");
    }

    void arm() {
        // The interval stays zero, so the timer fires once and each failed retry must arm it anew.
        // A wait of 1600 ms becomes 1 s and 600000000 ns.
        itimerspec t{};
        t.it_value.tv_sec = wait_.count() / 1000;
        t.it_value.tv_nsec = (wait_.count() % 1000) * 1000000;
        timerfd_settime(timer_, 0, &t, nullptr);
    }

    void tell(const std::string& text) {
        if (note_) note_(text);
    }

    VDECONN* conn_;
    int ep_, timer_;
    std::string dir_;
    station_addr addr_;
    attach_note note_;
    std::vector<uint8_t> buf_;
    milliseconds wait_ = FIRST_RETRY;
};

}  // namespace

std::unique_ptr<attachment> open_vde(const std::string& dir, const station_addr& addr,
                                     attach_note note, std::string& err) {
    if (addr[0] & 1) {
        err = "a group address cannot be a station's";
        return nullptr;
    }
    // Only the first join is reported as a failure to the caller; once the port exists, it retries
    // by itself.
    VDECONN* c = join(dir, err);
    if (!c) return nullptr;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (ep < 0 || timer < 0) {
        err = sys_error(ep < 0 ? "epoll_create1" : "timerfd_create");
        if (ep >= 0) close(ep);
        if (timer >= 0) close(timer);
        vde_close(c);
        return nullptr;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = TAG_TIMER;
    // The timer is watched from the start but not armed, so it stays silent until check_switch
    // finds the switch gone.
    epoll_ctl(ep, EPOLL_CTL_ADD, timer, &e);
    return std::make_unique<vde_port>(c, ep, timer, dir, addr, std::move(note));
}
