// A station of the test on the segment that speaks the frames itself.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "attach/segment.h"
#include "e2e_support.h"
#include "proto/frame.h"

namespace e2e {

class raw_station {
  public:
    raw_station(const world& w, station_addr a) : addr_(a) {
        setenv("PKTDRV_DIR", w.dir().c_str(), 1);
        std::string err;
        link_ = open_segment(w.segment(), &addr_, err);
        EXPECT_TRUE(link_) << err;
    }
    bool send(const std::vector<uint8_t>& f) {
        std::string err;
        bool ok = link_ && link_->send(f.data(), f.size(), err);
        EXPECT_TRUE(ok) << err;
        return ok;
    }
    std::vector<uint8_t> frame(uint8_t cmd, uint32_t seq, const std::string& data,
                               std::size_t size = 0) const {
        const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        std::vector<uint8_t> f(std::max({size, FRAME_MIN, FRAME_HEADER + data.size()}), 0);
        set_frame_dest(f.data(), broadcast);
        set_frame_src(f.data(), addr_.data());
        set_frame_type(f.data(), FRAME_TYPE);
        set_frame_cmd(f.data(), cmd);
        set_frame_seq(f.data(), seq);
        set_frame_len(f.data(), static_cast<uint16_t>(data.size()));
        std::memcpy(f.data() + OFF_DATA, data.data(), data.size());
        return f;
    }
    // Sends `f` and waits for the reply with its seq: the reply, or nothing when none came.
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& f) {
        std::vector<uint8_t> got;
        if (!send(f)) return got;
        uint32_t seq = frame_seq(f.data());
        std::vector<uint8_t> r(2048);
        std::string err;
        wait_until([&] {
            ssize_t n = link_->receive(r.data(), r.size(), err);
            if (n >= static_cast<ssize_t>(FRAME_HEADER) && frame_seq(r.data()) == seq) {
                got.assign(r.begin(), r.begin() + n);
            }
            return !got.empty();
        });
        return got;
    }
    // The next frame that arrives within `patience`; empty when none does.
    std::vector<uint8_t> next(std::chrono::milliseconds patience = PATIENCE) {
        std::vector<uint8_t> r(2048);
        std::string err;
        ssize_t n = 0;
        wait_until([&] { return (n = link_->receive(r.data(), r.size(), err)) > 0; }, patience);
        r.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return r;
    }
    // Sends print data for port 0..2 and waits for the reply with the same seq: its
    // command, or 0 when none came.
    uint8_t print(int port, uint32_t seq, const std::string& data) {
        auto r = exchange(frame(static_cast<uint8_t>(PRINT_DATA + port), seq, data));
        return r.empty() ? 0 : frame_cmd(r.data());
    }

  private:
    station_addr addr_;
    std::unique_ptr<attachment> link_;
};

}  // namespace e2e
