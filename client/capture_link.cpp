// The capturing link: waits are cut short when the capture is due to be written.
#include "client/capture_link.h"

#include <algorithm>

namespace {

class capture_link : public station_link {
  public:
    capture_link(std::unique_ptr<station_link> inner, std::unique_ptr<capture> cap,
                 std::function<void(const std::string&)> log)
        : inner_(std::move(inner)), cap_(std::move(cap)), log_(std::move(log)) {}

    // The last frames may still be unwritten, so flush first, then pass on what the flush had to
    // say. Members are still alive while this body runs.
    ~capture_link() override {
        cap_->flush();
        notes();
    }

    bool send(const uint8_t* frame, std::size_t n, std::string& err) override {
        // A frame the inner link refused never reaches the capture.
        if (!inner_->send(frame, n, err)) return false;
        cap_->record(frame, n);
        notes();
        return true;
    }

    ssize_t receive(uint8_t* buf, std::size_t cap, std::string& err) override {
        ssize_t n = inner_->receive(buf, cap, err);
        // Zero (no frame) and -1 (error) go back to the caller unrecorded.
        if (n > 0) {
            cap_->record(buf, std::size_t(n));
            notes();
        }
        return n;
    }

    void wait(int timeout_ms) override {
        flush_if_due();
        if (auto due = cap_->flush_due()) {
            // Rounded up: with 0.4 ms left the wait is 1 ms, not a zero wait that returns before
            // the flush is due.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - capture::clock::now());
            int ms = int(std::max<long long>(left.count(), 0));
            // A negative timeout sets no limit, so the due time replaces it; 1000 with 250 ms left
            // becomes 250.
            if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
        }
        inner_->wait(timeout_ms);
        // The flush may have come due during the wait.
        flush_if_due();
    }

    station_addr address() const override { return inner_->address(); }

  private:
    void flush_if_due() {
        auto due = cap_->flush_due();
        if (due && *due <= capture::clock::now()) cap_->flush();
        notes();
    }

    void notes() {
        // Notes are taken even without a log, and then dropped.
        for (const auto& line : cap_->take_notes())
            if (log_) log_(line);
    }

    std::unique_ptr<station_link> inner_;
    std::unique_ptr<capture> cap_;
    std::function<void(const std::string&)> log_;
};

}  // namespace

std::unique_ptr<station_link> make_capture_link(std::unique_ptr<station_link> inner,
                                                std::unique_ptr<capture> cap,
                                                std::function<void(const std::string&)> log) {
    return std::make_unique<capture_link>(std::move(inner), std::move(cap), std::move(log));
}
