// The driver binding over the fake transport: search, registers and out-values.
#include "net/pd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fakes/fake_driver.h"

namespace {

// Three bytes come first, so the text starts at offset 3, where the search expects the signature.
std::vector<uint8_t> greeting(const char* text_at_3) {
    std::string g = std::string("\xEB\x0A\x90") + text_at_3;
    return std::vector<uint8_t>(g.begin(), g.end());
}

TEST(FindDriver, LowestMatchingVectorWins) {
    fake_driver drv;
    drv.vectors.clear();
    // Only the last letter is wrong, so the search has to compare all eight characters before it
    // accepts a vector.
    drv.vectors[0x65] = greeting("PKT DRVX");  // not a packet driver
    drv.vectors[0x69] = greeting("PKT DRVR");
    drv.vectors[0x7E] = greeting("PKT DRVR");
    ASSERT_EQ(pd_find_driver(), 1);
    EXPECT_EQ(pd_vector(), 0x69);
    // The vector 0x7E matches as well, but the last one looked at must be 0x69.
    EXPECT_EQ(drv.peeked.back(), 0x69) << "searched on after the first match";
}

TEST(FindDriver, SignatureIsBytesThreeToTen) {
    struct {
        std::vector<uint8_t> g;
        uint16_t found;
    } cases[] = {
        {greeting("PKT DRVR"), 1},
        {greeting("PKT DRVR and more after it"), 1},
        {greeting("PKT DRV"), 0},                                // cut short
        {{'P', 'K', 'T', ' ', 'D', 'R', 'V', 'R', 0, 0, 0}, 0},  // at byte 0
        {greeting("pkt drvr"), 0},
    };
    for (const auto& c : cases) {
        fake_driver drv;
        drv.vectors.clear();
        // 0x7F is the last vector of the range, so a search that stops one too early fails here.
        drv.vectors[0x7F] = c.g;
        EXPECT_EQ(pd_find_driver(), c.found);
        // The vector is compared only after a success, because a failed search leaves the earlier
        // value in place.
        if (c.found) {
            EXPECT_EQ(pd_vector(), 0x7F);
        }
    }
}

TEST(FindDriver, NotFoundAfterAllThirtyTwoVectorsKeepsVector) {
    fake_driver drv;
    drv.vectors.clear();
    drv.vectors[0x62] = greeting("PKT DRVR");
    // This first search sets the vector to 0x62, so that the failed one below has a value to keep.
    ASSERT_EQ(pd_find_driver(), 1);
    drv.vectors.clear();
    // 0x5F and 0x80 lie directly below and above the range 0x60 to 0x7F, so a bound that is off by
    // one would find a driver.
    drv.vectors[0x5F] = greeting("PKT DRVR");  // outside the range
    drv.vectors[0x80] = greeting("PKT DRVR");
    // Cleared so that the count of 32 covers the second search alone.
    drv.peeked.clear();
    EXPECT_EQ(pd_find_driver(), 0);
    // An ASSERT, because the loop below indexes 32 elements.
    ASSERT_EQ(drv.peeked.size(), 32u);
    for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(drv.peeked[i], 0x60 + i);
    EXPECT_EQ(pd_vector(), 0x62);
}

class Binding : public ::testing::Test {
  protected:
    void SetUp() override {
        drv.vectors.clear();
        drv.vectors[0x61] = fake_driver::driver_greeting();
        // The search must come first: the later calls go to the vector it found, which is why they
        // are expected at 0x61.
        ASSERT_EQ(pd_find_driver(), 1);
    }
    // Opens a type and returns its handle for the tests of functions that need one. It adds a call
    // to the fake's list, so last() must be read after the operation under test.
    uint16_t open() {
        uint16_t h = 0;
        static const uint8_t type[2] = {0x80, 0x86};
        EXPECT_EQ(access_type(1, 0xFFFF, 0, type, 2, receiver, &h), 0);
        return h;
    }
    // Static, so that it can be passed as a plain function pointer. It offers no buffer for any
    // frame.
    static uint8_t* receiver(uint16_t, uint16_t, uint16_t, uint8_t*) { return nullptr; }
    // The list must not be empty, and the reference is good only until the next call is recorded.
    const fake_call& last() { return drv.calls.back(); }
    fake_driver drv;
};

TEST_F(Binding, DriverInfoLoadsAxAndFillsAllSixFields) {
    drv.version = -2;
    drv.if_class = 11;
    drv.if_type = 0x1234;
    drv.if_number = 3;
    drv.name = "NE2000";
    drv.functionality = 2;
    pd_info info{};
    ASSERT_EQ(driver_info(&info), 0);
    EXPECT_EQ(last().vector, 0x61);
    // AH holds function 1 and AL holds 0xFF.
    EXPECT_EQ(last().regs.ax, 0x01FF);
    EXPECT_EQ(info.version, -2);
    EXPECT_EQ(info.if_class, 11);
    EXPECT_EQ(info.if_type, 0x1234);
    EXPECT_EQ(info.if_number, 3);
    EXPECT_STREQ(info.driver_name, "NE2000");
    EXPECT_EQ(info.functionality, 2);
    drv.name = "changed";  // the name is the binding's copy, not the call's memory
    EXPECT_STREQ(info.driver_name, "NE2000");
}

TEST_F(Binding, AccessTypeRegistersAndHandle) {
    drv.next_handle = 0x4321;
    const uint8_t type[2] = {0x80, 0x86};
    uint16_t h = 0;
    // Class and number are words here but bytes in the registers: 0x0102 becomes 0x02 in AL, next
    // to function 2 in AH, and 0x0304 becomes 0x04 in DL. The type stays a full word in BX.
    ASSERT_EQ(access_type(0x0102, 0xABCD, 0x0304, type, 2, receiver, &h), 0);
    EXPECT_EQ(h, 0x4321);
    EXPECT_EQ(last().regs.ax, 0x0202);  // AL the class byte
    EXPECT_EQ(last().regs.bx, 0xABCD);
    EXPECT_EQ(last().regs.dx & 0xFF, 0x04);
    EXPECT_EQ(last().regs.cx, 2);
    EXPECT_EQ(drv.type_bytes, (std::vector<uint8_t>{0x80, 0x86}));
}

TEST_F(Binding, HandleFunctionsLoadAhAndBx) {
    uint16_t h = open();
    struct {
        uint16_t (*op)(uint16_t);
        uint16_t ax;
    } cases[] = {{reset_interface, 0x0700}, {release_type, 0x0300}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.op(h), 0);
        EXPECT_EQ(last().regs.ax, c.ax);
        EXPECT_EQ(last().regs.bx, h);
    }
    // reset_interface ran first with the same handle, so a single entry shows that only
    // release_type gives it back.
    EXPECT_EQ(drv.released, std::vector<uint16_t>{h});
    EXPECT_EQ(release_type(h), BAD_HANDLE) << "the handle was already released";
    // The old handle was released above, so terminate needs a new one.
    h = open();
    EXPECT_EQ(terminate(h), 0);
    EXPECT_EQ(last().regs.ax, 0x0500);
    EXPECT_EQ(drv.terminated, std::vector<uint16_t>{h});
}

TEST_F(Binding, SendPktPassesFrameAndLength) {
    uint8_t frame[60];
    // Every byte differs, so a shifted or shortened copy of the frame would be noticed.
    for (int i = 0; i < 60; ++i) frame[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(send_pkt(frame, 60), 0);
    EXPECT_EQ(last().regs.ax, 0x0400);
    EXPECT_EQ(last().regs.cx, 60);
    ASSERT_EQ(drv.sent.size(), 1u);
    EXPECT_EQ(drv.sent[0], std::vector<uint8_t>(frame, frame + 60));
}

TEST_F(Binding, GetAddressPassesBufferSizeAndStoresLength) {
    uint16_t h = open();
    drv.station = {0x02, 0x60, 0x8c, 0x65, 0x19, 0x78};
    uint8_t buf[10] = {};
    // The length works both ways: it goes in as the size of the buffer, 10, and comes back as the
    // size of the address, 6.
    uint16_t len = 10;
    ASSERT_EQ(get_address(h, buf, &len), 0);
    EXPECT_EQ(last().regs.ax, 0x0600);
    EXPECT_EQ(last().regs.bx, h);
    EXPECT_EQ(last().regs.cx, 10);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(std::memcmp(buf, drv.station.data(), 6), 0);
    // The byte after the address keeps its old value, so only the reported bytes were copied.
    EXPECT_EQ(buf[6], 0);
}

TEST_F(Binding, StatisticsCopiesTwentyEightBytes) {
    uint16_t h = open();
    drv.stats = {1, 2, 3, 4, 5, 6, 0xFFFFFFFF};
    pd_statistics s{};
    ASSERT_EQ(get_statistics(h, &s), 0);
    EXPECT_EQ(last().regs.ax, 0x1800);
    EXPECT_EQ(last().regs.bx, h);
    // Seven counters of four bytes make the 28 compared here. The largest value in the last one
    // shows that the final four bytes are copied too.
    EXPECT_EQ(std::memcmp(&s, &drv.stats, 28), 0);
}

TEST_F(Binding, SetAddressPassesAddressAndLength) {
    const uint8_t a[6] = {0x02, 1, 2, 3, 4, 5};
    ASSERT_EQ(set_address(a, 6), 0);
    EXPECT_EQ(last().regs.ax, 0x1900);
    EXPECT_EQ(last().regs.cx, 6);
    ASSERT_EQ(drv.addresses_set.size(), 1u);
    EXPECT_EQ(drv.addresses_set[0], std::vector<uint8_t>(a, a + 6));
}

// Every failing operation returns DH and leaves its out-values as they were.
TEST_F(Binding, FailuresReturnDhAndWriteNothing) {
    // The handle has to be opened before the failures are set, as access_type would fail
    // afterwards.
    uint16_t h = open();
    // The carry decides and DH only explains. With carry set and DH 0 the result is 255, so that a
    // failure never looks like the 0 of success; with carry clear, DH 9 still gives 0.
    struct {
        uint8_t dh;
        bool carry;
        uint16_t expect;
    } codes[] = {
        {TYPE_INUSE, true, 10}, {1, true, 1}, {200, true, 200}, {0, true, 255}, {9, false, 0}};
    for (const auto& c : codes) {
        SCOPED_TRACE(c.dh);
        for (uint8_t f :
             {PD_DRIVER_INFO, PD_ACCESS_TYPE, PD_GET_ADDRESS, PD_GET_STATISTICS, PD_RELEASE_TYPE,
              PD_SEND_PKT, PD_TERMINATE, PD_RESET_INTERFACE, PD_SET_ADDRESS})
            drv.fail(f, c.dh, c.carry);
        // Only the last row gets here. It leaves the fake answering DH 9 with a clear carry, which
        // the access_type call after the loop depends on.
        if (!c.carry) continue;  // a clear carry is success, whatever DH holds
        // The out-values below are filled with marks such as 77, "keep" and 0x5555 first, so that
        // any write by a failing call shows.
        pd_info info{};
        info.version = 77;
        info.driver_name = "keep";
        EXPECT_EQ(driver_info(&info), c.expect);
        EXPECT_EQ(info.version, 77);
        EXPECT_STREQ(info.driver_name, "keep");

        uint16_t handle = 0x5555;
        const uint8_t type[2] = {0x80, 0x86};
        EXPECT_EQ(access_type(1, 1, 0, type, 2, receiver, &handle), c.expect);
        EXPECT_EQ(handle, 0x5555);

        uint8_t buf[6] = {9, 9, 9, 9, 9, 9};
        uint16_t len = 6;
        EXPECT_EQ(get_address(h, buf, &len), c.expect);
        EXPECT_EQ(len, 6);
        EXPECT_EQ(buf[0], 9);

        pd_statistics s{};
        s.packets_in = 42;
        EXPECT_EQ(get_statistics(h, &s), c.expect);
        EXPECT_EQ(s.packets_in, 42u);

        uint8_t frame[60] = {};
        EXPECT_EQ(release_type(h), c.expect);
        EXPECT_EQ(send_pkt(frame, 60), c.expect);
        EXPECT_EQ(terminate(h), c.expect);
        EXPECT_EQ(reset_interface(h), c.expect);
        EXPECT_EQ(set_address(buf, 6), c.expect);
    }
    uint16_t handle = 0;
    const uint8_t type[2] = {0x80, 0x86};
    EXPECT_EQ(access_type(1, 1, 0, type, 2, receiver, &handle), 0) << "clear carry with DH 9";
}

// A driver that answers get_address with more bytes than the caller's buffer holds.
class oversharing final : public pd_transport {
  public:
    bool peek_vector(uint8_t, uint8_t[16]) override { return false; }
    // Reports success with 16 bytes of address, whatever buffer size the caller passed in.
    void call(uint8_t, const pd_call_in&, pd_call_out& out) override {
        out.carry = false;
        std::memset(out.data, 0x11, 16);
        out.data_len = 16;
        out.regs.cx = 16;
    }
};

TEST(GetAddress, NeverWritesPastTheCallersBuffer) {
    oversharing t;
    pd_set_transport(&t);
    // Only the first four bytes are offered to the call; the 0xEE bytes behind them are a guard
    // inside the same array, so an overrun can be seen without reading foreign memory.
    uint8_t buf[8] = {0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    uint16_t len = 4;
    EXPECT_EQ(get_address(1, buf, &len), 0);
    // The transport is a local object, so the binding must let go of it before the test returns.
    pd_set_transport(nullptr);
    // The returned length can be larger than the buffer. Four bytes were copied but 16 are
    // reported, so a caller must compare it with its own size before using it as a count.
    EXPECT_EQ(len, 16);  // what the driver says its address length is
    EXPECT_EQ(buf[3], 0x11);
    EXPECT_EQ(buf[4], 0xEE);
}

}  // namespace
