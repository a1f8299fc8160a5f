// The link over an attachment: its descriptor tells when a frame waits.
#include "client/attachment_link.h"

#include <poll.h>

namespace {

class attachment_link : public station_link {
  public:
    explicit attachment_link(std::unique_ptr<attachment> a) : a_(std::move(a)) {}

    bool send(const uint8_t* frame, std::size_t n, std::string& err) override {
        return a_->send(frame, n, err);
    }
    ssize_t receive(uint8_t* buf, std::size_t cap, std::string& err) override {
        return a_->receive(buf, cap, err);
    }
    void wait(int timeout_ms) override {
        pollfd p{a_->fd(), POLLIN, 0};
        poll(&p, 1, timeout_ms);  // EINTR is a wake-up like any other
    }
    station_addr address() const override { return a_->address(); }

  private:
    std::unique_ptr<attachment> a_;
};

}  // namespace

std::unique_ptr<station_link> make_attachment_link(std::unique_ptr<attachment> a) {
    return std::make_unique<attachment_link>(std::move(a));
}
