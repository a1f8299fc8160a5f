// Cutting the length-prefixed stream into frames, however the bytes arrive.
#include "attach/stream_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a stream of frames, each a header from stream_put_length and then its bytes, and checks
// that stream_reader gives the same frames back. The bytes of the first frame are all 1, those of
// the second all 2 and so on, so a frame is known by its first byte. cut feeds the stream in
// pieces of one size and, after each piece, calls stream_take until it asks for more or reports a
// bad length.
std::vector<uint8_t> framed(const std::vector<std::size_t>& lengths) {
    std::vector<uint8_t> out;
    uint8_t fill = 1;
    for (std::size_t n : lengths) {
        uint8_t h[STREAM_HEADER];
        stream_put_length(h, n);
        out.insert(out.end(), h, h + sizeof h);
        out.insert(out.end(), n, fill++);
    }
    return out;
}

// Feeds `bytes` in pieces of `piece` and collects the frames' lengths and first bytes.
std::vector<std::pair<std::size_t, int>> cut(const std::vector<uint8_t>& bytes, std::size_t piece,
                                             bool& bad, std::size_t& bad_len) {
    // One reader for all pieces: it has to keep a half-read header or frame from one feed to the
    // next.
    stream_reader r;
    std::vector<std::pair<std::size_t, int>> got;
    bad = false;
    for (std::size_t at = 0; at < bytes.size() && !bad; at += piece) {
        stream_feed(r, bytes.data() + at, std::min(piece, bytes.size() - at));
        // One piece can complete several frames; when the whole stream is a single piece, all of
        // them come from this loop after one feed.
        for (;;) {
            const uint8_t* f = nullptr;
            std::size_t n = 0;
            stream_next s = stream_take(r, f, n);
            if (s == stream_next::more) break;
            // Ends both loops, since no frame boundary is known after a bad length. n then holds
            // the length that was announced.
            if (s == stream_next::bad_length) {
                bad = true;
                bad_len = n;
                break;
            }
            // An empty frame has no first byte to read, so -1 stands for it.
            got.emplace_back(n, n ? f[0] : -1);
        }
    }
    return got;
}

TEST(StreamFraming, FramesComeOutWholeHoweverTheBytesArrive) {
    std::vector<std::size_t> lengths = {60, 1514, 0, 14, STREAM_FRAME_MAX, 61};
    auto bytes = framed(lengths);
    // Pieces of 1 and 3 bytes split the four-byte header itself.
    for (std::size_t piece :
         {std::size_t(1), std::size_t(3), std::size_t(4), std::size_t(1000), bytes.size()}) {
        SCOPED_TRACE(piece);
        bool bad;
        std::size_t bad_len = 0;
        auto got = cut(bytes, piece, bad, bad_len);
        EXPECT_FALSE(bad);
        ASSERT_EQ(got.size(), lengths.size());
        for (std::size_t i = 0; i < lengths.size(); i++) {
            EXPECT_EQ(got[i].first, lengths[i]);
            if (lengths[i]) {
                // The empty third frame uses up the number 3 as well, so the fourth is still
                // filled with 4.
                EXPECT_EQ(got[i].second, int(i + 1));
            }
        }
    }
}

TEST(StreamFraming, AnnouncedLengthOverTheLimitIsReportedAfterTheGoodFrames) {
    struct case_t {
        std::vector<uint8_t> tail;
        std::size_t len;
    };
    // The length is sent high byte first: 00 01 00 00 is 65536. 80 00 00 00 would be negative in a
    // signed 32-bit number.
    for (const auto& c :
         {case_t{{0x00, 0x01, 0x00, 0x00}, 65536}, case_t{{0xff, 0xff, 0xff, 0xff}, 0xffffffffu},
          case_t{{0x80, 0x00, 0x00, 0x00, 'x'}, 0x80000000u}}) {
        auto bytes = framed({60});
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        bool bad;
        std::size_t bad_len = 0;
        // The good frame takes 4 + 60 = 64 bytes. Nine pieces of 7 bring 63, so the tenth brings
        // its last byte together with the bad header, and the frame must still come out first.
        auto got = cut(bytes, 7, bad, bad_len);
        EXPECT_EQ(got.size(), 1u);
        EXPECT_TRUE(bad);
        EXPECT_EQ(bad_len, c.len);
    }
}

}  // namespace
