// The message layout between programs and the driver.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "proto/pd_wire.h"

// Fixes the byte layout of the messages by encoding them, looking at raw bytes and decoding them
// again. The header holds kind, function, carry and flags in one byte each, then seq at 4, four
// registers from 8 and the data length at 16, low byte first, with the data behind it. The tests
// share no state; the greeting and the vector names are checked on their own.
TEST(Wire, CallRoundTripsWithEveryFieldInLittleEndianPlaces) {
    uint8_t data[3] = {0x80, 0x86, 0x42};
    pd_wire_msg m;
    m.kind = PD_WIRE_CALL;
    m.function = PD_ACCESS_TYPE;
    m.seq = 0x01020304;
    m.regs = {0x1122, 0x3344, 0x5566, 0x7788};
    m.data = data;
    m.data_len = 3;
    uint8_t buf[PD_WIRE_MAX];
    ASSERT_EQ(pd_wire_encode(m, buf), PD_WIRE_HEADER + 3);
    // The sequence 0x01020304 appears as 4, 3, 2, 1, and ax 0x1122 as 0x22, 0x11 at offset 8.
    const uint8_t head[] = {1,    2,    0,    0,    4,    3,    2,    1, 0x22,
                            0x11, 0x44, 0x33, 0x66, 0x55, 0x88, 0x77, 3, 0};
    EXPECT_EQ(0, std::memcmp(buf, head, sizeof head));

    pd_wire_msg r;
    ASSERT_TRUE(pd_wire_decode(buf, PD_WIRE_HEADER + 3, r));
    EXPECT_EQ(r.kind, PD_WIRE_CALL);
    EXPECT_EQ(r.function, PD_ACCESS_TYPE);
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(r.seq, 0x01020304u);
    EXPECT_EQ(r.regs.ax, 0x1122);
    EXPECT_EQ(r.regs.dx, 0x7788);
    ASSERT_EQ(r.data_len, 3);
    EXPECT_EQ(0, std::memcmp(r.data, data, 3));
}

TEST(Wire, ReplyCarriesTheCarryFlagAndAFullDataBlock) {
    std::vector<uint8_t> data(PD_DATA_MAX, 0xA5);
    pd_wire_msg m;
    m.kind = PD_WIRE_REPLY;
    m.carry = true;
    m.data = data.data();
    m.data_len = PD_DATA_MAX;
    uint8_t buf[PD_WIRE_MAX];
    std::size_t n = pd_wire_encode(m, buf);
    ASSERT_EQ(n, PD_WIRE_MAX);
    pd_wire_msg r;
    ASSERT_TRUE(pd_wire_decode(buf, n, r));
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.data_len, PD_DATA_MAX);
    // One byte too many gives 0, not a shortened message. The vector holds just PD_DATA_MAX bytes,
    // so the length must be refused before any copying.
    m.data_len = PD_DATA_MAX + 1;
    EXPECT_EQ(pd_wire_encode(m, buf), 0u);
}

TEST(Wire, MalformedMessagesAreRefused) {
    pd_wire_msg m;
    m.kind = PD_WIRE_FRAME;
    uint8_t two[2] = {1, 2};
    m.data = two;
    m.data_len = 2;
    uint8_t good[PD_WIRE_MAX];
    std::size_t n = pd_wire_encode(m, good);
    // Each case spoils one thing in a valid message, so a refusal has a single cause. Setting byte
    // 16 to 1 claims one data byte while two follow; a length of n - 1 leaves one where two are
    // claimed.
    struct bad_case {
        const char* what;
        std::size_t at;  // byte to change, or SIZE_MAX for none
        uint8_t value;
        std::size_t len;
    } cases[] = {
        {"shorter than the header", SIZE_MAX, 0, PD_WIRE_HEADER - 1},
        {"data shorter than data_len", SIZE_MAX, 0, n - 1},
        {"data longer than data_len", 16, 1, n},
        {"kind 0", 0, 0, n},
        {"unknown kind", 0, 9, n},
        {"carry neither 0 nor 1", 2, 7, n},
        {"unknown flag", 3, 2, n},
    };
    for (const auto& c : cases) {
        uint8_t buf[PD_WIRE_MAX];
        std::memcpy(buf, good, n);
        if (c.at != SIZE_MAX) buf[c.at] = c.value;
        pd_wire_msg r;
        EXPECT_FALSE(pd_wire_decode(buf, c.len, r)) << c.what;
    }
    // The unchanged message must pass, or the refusals above would prove nothing.
    pd_wire_msg r;
    EXPECT_TRUE(pd_wire_decode(good, n, r));
}

TEST(Wire, ReportAndTheSocketFlagRoundTrip) {
    uint8_t block[PD_STATS_SIZE] = {};
    pd_put32(block + 4, 7);
    pd_wire_msg m;
    m.kind = PD_WIRE_REPORT;
    m.flags = PD_WIRE_SOCKET;
    m.data = block;
    m.data_len = PD_STATS_SIZE;
    uint8_t buf[PD_WIRE_MAX];
    std::size_t n = pd_wire_encode(m, buf);
    EXPECT_EQ(buf[3], PD_WIRE_SOCKET);
    pd_wire_msg r;
    ASSERT_TRUE(pd_wire_decode(buf, n, r));
    EXPECT_EQ(r.kind, PD_WIRE_REPORT);
    EXPECT_EQ(r.flags, PD_WIRE_SOCKET);
    EXPECT_EQ(pd_get32(r.data + 4), 7u);
}

TEST(Wire, GreetingHasTheSignatureThreeBytesIn) {
    uint8_t g[PD_GREETING_SIZE];
    pd_wire_greeting(g);
    EXPECT_EQ(pd_wire_version(g, sizeof g), PD_WIRE_VERSION);
    EXPECT_EQ(0, std::memcmp(g + 3, "PKT DRVR", 8));
    EXPECT_TRUE(pd_wire_is_driver(g, sizeof g));
    // The signature fills bytes 3 to 10, so this spoils its last letter, and a length of 10 stops
    // just short of it.
    g[10] = 'X';
    EXPECT_FALSE(pd_wire_is_driver(g, sizeof g));
    EXPECT_FALSE(pd_wire_is_driver(g, 10));
}

TEST(Wire, VectorNames) {
    // Four characters and the terminating zero. The hex digits come out in upper case, so 0x6a is
    // named 0x6A.
    char name[5];
    pd_vector_name(0x60, name);
    EXPECT_STREQ(name, "0x60");
    pd_vector_name(0x7F, name);
    EXPECT_STREQ(name, "0x7F");
    pd_vector_name(0x6a, name);
    EXPECT_STREQ(name, "0x6A");
}
