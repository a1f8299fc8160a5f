// An in-memory Ethernet segment for the client's tests: stations that deliver frames to
// the one addressed, or to every other station for a broadcast, and a scripted
// responder that plays a server on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/link.h"
#include "proto/frame.h"

using frame_bytes = std::vector<uint8_t>;

class fake_hub;

class fake_station : public station_link {
  public:
    fake_station(fake_hub& hub, station_addr a) : hub_(hub), addr_(a) {}
    bool send(const uint8_t* frame, std::size_t n, std::string& err) override;
    ssize_t receive(uint8_t* buf, std::size_t cap, std::string&) override {
        std::lock_guard<std::mutex> l(m_);
        while (!inbox_.empty()) {
            frame_bytes f = std::move(inbox_.front());
            inbox_.pop_front();
            if (f.size() > cap) continue;
            std::memcpy(buf, f.data(), f.size());
            return static_cast<ssize_t>(f.size());
        }
        return 0;
    }
    void wait(int timeout_ms) override {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return !inbox_.empty(); });
    }
    station_addr address() const override { return addr_; }

    void deliver(const uint8_t* f, std::size_t n) {
        {
            std::lock_guard<std::mutex> l(m_);
            inbox_.emplace_back(f, f + n);
        }
        cv_.notify_all();
    }

  private:
    fake_hub& hub_;
    station_addr addr_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<frame_bytes> inbox_;
};

class fake_hub {
  public:
    fake_station& join(station_addr a) {
        std::lock_guard<std::mutex> l(m_);
        stations_.push_back(std::make_unique<fake_station>(*this, a));
        return *stations_.back();
    }
    void carry(const fake_station* from, const uint8_t* f, std::size_t n) {
        std::lock_guard<std::mutex> l(m_);
        bool group = f[0] & 1;
        for (auto& s : stations_) {
            if (s.get() == from) continue;
            if (group || std::memcmp(s->address().data(), f, 6) == 0) s->deliver(f, n);
        }
    }

  private:
    std::mutex m_;
    std::vector<std::unique_ptr<fake_station>> stations_;
};

inline bool fake_station::send(const uint8_t* frame, std::size_t n, std::string&) {
    hub_.carry(this, frame, n);
    return true;
}

// Plays a server: every frame that reaches it is recorded and handed to `script`, which
// answers with reply() or not at all.
class responder {
  public:
    using script_fn = std::function<void(responder&, const frame_bytes&)>;

    responder(fake_hub& hub, station_addr a, script_fn script)
        : station_(hub.join(a)), script_(std::move(script)) {
        thread_ = std::thread([this] { run(); });
    }
    // A responder on a link of its own, e.g. a station of a real segment.
    responder(std::unique_ptr<station_link> link, script_fn script)
        : own_(std::move(link)), station_(*own_), script_(std::move(script)) {
        thread_ = std::thread([this] { run(); });
    }
    ~responder() {
        done_ = true;
        thread_.join();
    }

    // Sends a reply to `request` built by the server's rules, `send_len` bytes long.
    void reply(const frame_bytes& request, uint8_t cmd, std::size_t send_len,
               const uint8_t* data = nullptr, uint16_t len = 0) {
        std::vector<uint8_t> f(send_len);
        // As the server does: the short replies carry the request's dest as their src.
        station_addr self = station_.address();
        const uint8_t* src =
            cmd == ACK || cmd == HOLD || cmd == BUSY ? request.data() + OFF_DEST : self.data();
        frame_reply_header(f.data(), send_len, request.data(), src, cmd, len);
        if (len) std::memcpy(f.data() + FRAME_HEADER, data, len);
        std::string err;
        station_.send(f.data(), f.size(), err);
    }

    std::vector<frame_bytes> received() {
        std::lock_guard<std::mutex> l(m_);
        return got_;
    }
    station_addr address() const { return station_.address(); }
    // The frames received once there are `n` of them, or after a second at most.
    std::vector<frame_bytes> received_at_least(std::size_t n) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (received().size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return received();
    }

  private:
    void run() {
        uint8_t buf[FRAME_MAX];
        std::string err;
        while (!done_) {
            ssize_t n = station_.receive(buf, sizeof buf, err);
            if (n <= 0) {
                station_.wait(5);
                continue;
            }
            frame_bytes f(buf, buf + n);
            {
                std::lock_guard<std::mutex> l(m_);
                got_.push_back(f);
            }
            script_(*this, f);
        }
    }

    std::unique_ptr<station_link> own_;
    station_link& station_;
    script_fn script_;
    std::mutex m_;
    std::vector<frame_bytes> got_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};
