// What lanctl accepts from the wire: arbitrary frames answering its query, screen and
// cancel requests, read by the same exchange, matching and formatting as lanctl's. Each
// frame of the input may be made to fit the request (its seq, the station as dest), so
// that the parsers behind the matching are reached, not only the matching itself.
//
//   scripts/fuzz.sh lanctl_reply_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "client/exchange.h"
#include "client/link.h"
#include "client/query.h"
#include "client/screen.h"
#include "proto/frame.h"

namespace {

const station_addr SELF{0x02, 0, 0, 0, 0, 0x77};

// A station whose every receive hands on the next frame of the input.
class scripted_link final : public station_link {
  public:
    std::deque<std::vector<uint8_t>> frames;
    std::vector<bool> fit;  // per frame: given the last request's seq and our address

    bool send(const uint8_t* frame, std::size_t n, std::string&) override {
        if (n >= FRAME_HEADER) last_seq_ = frame_seq(frame);
        return true;
    }
    ssize_t receive(uint8_t* buf, std::size_t cap, std::string&) override {
        if (frames.empty()) return 0;
        std::vector<uint8_t> f = std::move(frames.front());
        frames.pop_front();
        bool fitted = fit[fit.size() - frames.size() - 1];
        if (fitted && f.size() >= FRAME_HEADER) {
            set_frame_dest(f.data(), SELF.data());
            set_frame_seq(f.data(), last_seq_);
            set_frame_type(f.data(), FRAME_TYPE);
        }
        std::size_t n = std::min(cap, f.size());
        std::copy(f.begin(), f.begin() + n, buf);
        return static_cast<ssize_t>(n);
    }
    void wait(int) override {}
    station_addr address() const override { return SELF; }

  private:
    uint32_t last_seq_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    uint8_t how = data[0];
    scripted_link link;
    // The frames: a 16-bit length with the fit flag in its top bit, then the bytes.
    for (std::size_t at = 1; at + 2 <= size;) {
        std::size_t word = data[at] | std::size_t(data[at + 1]) << 8;
        at += 2;
        std::size_t n = std::min<std::size_t>(word & 0x7FFF, size - at);
        link.frames.emplace_back(data + at, data + at + n);
        link.fit.push_back(word & 0x8000);
        at += n;
    }
    client_limits limits;
    limits.reply = milliseconds(1);
    limits.tries = 1;
    std::optional<station_addr> server;
    if (how & 1) server = station_addr{0x02, 0, 0, 0, 0, 0x01};
    std::string err;
    std::FILE* sink = std::fopen("/dev/null", "w");
    switch ((how >> 1) % 3) {
        case 0: {
            std::vector<query_reply> replies;
            run_query(link, server, "hp", limits, replies, err);
            for (const auto& r : replies) format_query_text("hp", r);
            format_query_json("hp", replies);
            break;
        }
        case 1:
        case 2: {
            std::vector<reply_frame> replies;
            uint8_t cmd = (how >> 1) % 3 == 1 ? SCREEN_REQUEST : uint8_t(CANCEL + how % 3);
            run_screen_request(link, server, cmd, limits, replies, err);
            if (sink) write_screens(sink, replies);
            break;
        }
    }
    if (sink) std::fclose(sink);
    return 0;
}
