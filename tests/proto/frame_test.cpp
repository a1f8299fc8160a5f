/*
 * Checks the frame header's readers and writers against raw bytes at fixed offsets, then the reply
 * header built from a request. The type goes most significant byte first, while seq and len go
 * least significant byte first. The sample request is filled in by hand, without the setters, and
 * the writers are checked byte by byte, so a reader and a writer that share a mistake cannot hide
 * it from each other.
 */
#include "proto/frame.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// A request as a client puts it on the wire.
std::array<uint8_t, 64> sample_request() {
    std::array<uint8_t, 64> f{};
    const uint8_t dest[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    const uint8_t src[6] = {0x02, 0x60, 0x8c, 0x65, 0x19, 0x78};
    std::memcpy(f.data(), dest, 6);
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x80;
    f[13] = 0x86;
    f[14] = 2;
    f[15] = 0x78;  // seq 0x12345678, least significant byte first
    f[16] = 0x56;
    f[17] = 0x34;
    f[18] = 0x12;
    f[19] = 0xd5;  // len 1493
    // 0x05d5 is 5 * 256 + 213 = 1493, which the reader test expects to equal DATA_MAX.
    f[20] = 0x05;
    return f;
}

TEST(Frame, FieldsReadAtTheirOffsets) {
    auto f = sample_request();
    EXPECT_EQ(frame_type(f.data()), FRAME_TYPE);
    EXPECT_EQ(frame_cmd(f.data()), 2);
    EXPECT_EQ(frame_seq(f.data()), 0x12345678u);
    EXPECT_EQ(frame_len(f.data()), DATA_MAX);
    EXPECT_EQ(frame_src(f.data())[5], 0x78);
}

TEST(Frame, WritersAreInverseOfReaders) {
    std::array<uint8_t, 32> f{};
    set_frame_seq(f.data(), 0xFFFFFFFF);
    set_frame_len(f.data(), 0x0102);
    set_frame_type(f.data(), FRAME_TYPE);
    EXPECT_EQ(f[15], 0xFF);
    EXPECT_EQ(f[18], 0xFF);
    EXPECT_EQ(f[19], 0x02);
    EXPECT_EQ(f[20], 0x01);
    EXPECT_EQ(f[12], 0x80);
    EXPECT_EQ(f[13], 0x86);
}

TEST(Frame, ReplyHeaderFollowsTheRules) {
    auto req = sample_request();
    set_frame_seq(req.data(), 0xFFFFFFFF);
    std::array<uint8_t, ACK_SEND_LEN> reply;
    // Filled with a non-zero byte first, so the loop at the end proves that the bytes after the
    // header were really cleared.
    reply.fill(0xEE);
    frame_reply_header(reply.data(), reply.size(), req.data(), frame_dest(req.data()), ACK, 0);
    EXPECT_EQ(0, std::memcmp(reply.data(), req.data() + 6, 6)) << "dest is the request's src";
    EXPECT_EQ(0, std::memcmp(reply.data() + 6, req.data(), 6)) << "src as given";
    EXPECT_EQ(frame_type(reply.data()), FRAME_TYPE);
    EXPECT_EQ(frame_cmd(reply.data()), ACK);
    EXPECT_EQ(frame_seq(reply.data()), 0xFFFFFFFFu);
    EXPECT_EQ(frame_len(reply.data()), 0);
    for (std::size_t i = FRAME_HEADER; i < reply.size(); ++i) EXPECT_EQ(reply[i], 0) << i;
}

}  // namespace
