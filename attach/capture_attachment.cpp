// The capturing attachment: frames pass through unchanged and are recorded on the way.
#include "attach/capture_attachment.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "attach/sys_error.h"

namespace {

// Wraps an attachment so that the frames passing through it are also recorded, without the owner's
// event loop knowing. The owner polls one epoll descriptor that covers the inner attachment and a
// one-shot timer. Both send and receive record a frame and then call after_record, which logs
// notes and arms the timer while records wait. When the timer expires, the next receive writes the
// capture before it looks for a frame, so the owner has to call receive whenever the descriptor is
// readable.
class capturing final : public attachment {
  public:
    capturing(std::unique_ptr<attachment> inner, std::unique_ptr<capture> cap, capture_log log,
              capture_filter keep, int ep, int timer)
        : inner_(std::move(inner)),
          cap_(std::move(cap)),
          log_(std::move(log)),
          keep_(std::move(keep)),
          ep_(ep),
          timer_(timer) {}

    ~capturing() override {
        cap_.reset();  // writes what waits
        close(timer_);
        close(ep_);
    }

    int fd() const override { return ep_; }

    bool send(const uint8_t* frame, std::size_t n, std::string& err) override {
        // A frame the medium did not take is not recorded.
        if (!inner_->send(frame, n, err)) return false;
        cap_->record(frame, n);
        after_record();
        return true;
    }

    ssize_t receive(uint8_t* buf, std::size_t cap, std::string& err) override {
        uint64_t expired = 0;
        // The timer is read only while armed: one call fewer for every frame of a burst.
        if (armed_ && read(timer_, &expired, sizeof expired) == ssize_t(sizeof expired)) {
            armed_ = false;
            cap_->flush();
            after_record();
        }
        ssize_t n = inner_->receive(buf, cap, err);
        // The filter decides only about the capture; the caller gets the frame either way.
        if (n > 0 && (!keep_ || keep_(buf, std::size_t(n)))) {
            cap_->record(buf, std::size_t(n));
            after_record();
        }
        return n;
    }

    station_addr address() const override { return inner_->address(); }
    bool set_address(const station_addr& a, std::string& err) override {
        return inner_->set_address(a, err);
    }

  private:
    // Arms the timer for the capture's next write and hands its notes to the log.
    void after_record() {
        for (const auto& line : cap_->take_notes())
            if (log_) log_(line);
        // An armed timer is left alone even if a full buffer was written meanwhile: it then fires
        // early for later records, never late.
        if (armed_ || !cap_->flush_due()) return;
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(*cap_->flush_due() -
                                                                         capture::clock::now());
        // The due time may have passed already, and a time of zero would disarm the timer instead
        // of firing it. A wait of 100 ms becomes 0 s and 100000000 ns.
        long long ns = std::max<long long>(wait.count(), 1);
        itimerspec t{};
        t.it_value.tv_sec = time_t(ns / 1000000000);
        t.it_value.tv_nsec = long(ns % 1000000000);
        if (timerfd_settime(timer_, 0, &t, nullptr) == 0) armed_ = true;
    }

    std::unique_ptr<attachment> inner_;
    std::unique_ptr<capture> cap_;
    capture_log log_;
    capture_filter keep_;
    int ep_;
    int timer_;
    bool armed_ = false;
};

// Level-triggered: the set stays readable until the frame or the expiry has been taken.
bool watch(int ep, int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) == 0;
}

}  // namespace

std::unique_ptr<attachment> capture_attachment(std::unique_ptr<attachment> inner,
                                               std::unique_ptr<capture> cap, capture_log log,
                                               std::string& err, capture_filter keep) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        err = sys_error("epoll_create1");
        return nullptr;
    }
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) {
        err = sys_error("timerfd_create");
        close(ep);
        return nullptr;
    }
    // The inner descriptor is registered once, here, so it must stay the same while the wrapper
    // lives.
    if (!watch(ep, inner->fd()) || !watch(ep, timer)) {
        err = sys_error("epoll_ctl");
        close(timer);
        close(ep);
        return nullptr;
    }
    return std::make_unique<capturing>(std::move(inner), std::move(cap), std::move(log),
                                       std::move(keep), ep, timer);
}
