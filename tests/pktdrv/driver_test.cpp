// The driver functions against a fake attachment: handles, error codes, routing, counters.
#include "pktdrv/driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Sends requests through driver_call as wire messages and frames through driver_wants and
// driver_route, over an attachment that records frames instead of sending them. The connection
// number given to call() stands for a program, and the reply comes back as a result with carry,
// code, registers and data. Handles, counters and the drop rate live in the driver object, which
// is new for each test, as is the attachment whose flags make its operations fail.
class fake_attachment final : public attachment {
  public:
    int fd() const override { return -1; }
    bool send(const uint8_t* f, std::size_t n, std::string& err) override {
        if (fail_send) {
            err = "send: refused";
            return false;
        }
        sent.emplace_back(f, f + n);
        return true;
    }
    ssize_t receive(uint8_t*, std::size_t, std::string&) override { return 0; }
    station_addr address() const override { return addr; }
    bool set_address(const station_addr& a, std::string& err) override {
        if (fail_set) {
            err = "set: refused";
            return false;
        }
        addr = a;
        return true;
    }
    int station_socket(const uint8_t*, std::size_t, std::string& err) override {
        // The caller tells two kinds of -1 apart by this text: empty means the medium has no
        // sockets and the type still opens, non-empty means a failure that refuses it.
        err.clear();
        if (sockets == 0) return -1;  // a relay medium
        if (sockets < 0) {
            err = "socket: refused";
            return -1;
        }
        // A real descriptor, so that fcntl can show later whether the driver has closed it.
        return open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    station_addr addr{0x02, 0, 0, 0, 0, 0x01};
    std::vector<std::vector<uint8_t>> sent;
    bool fail_send = false, fail_set = false;
    int sockets = 0;  // 1: a socket per handle, -1: opening one fails
};

// What a call gave back. code is the high byte of dx and is an error code only when carry is set;
// driver_info, for one, returns the interface type in dx.
struct result {
    bool carry;
    uint8_t code;
    pd_regs regs;
    std::vector<uint8_t> data;
};

class Driver : public ::testing::Test {
  protected:
    Driver() {
        d.att = &att;
        d.name = "pktdrv test";
    }

    result call(int conn, uint8_t function, pd_regs regs, std::vector<uint8_t> data = {}) {
        pd_wire_msg in;
        in.kind = PD_WIRE_CALL;
        in.function = function;
        // Any fixed number will do; the reply must carry the same one.
        in.seq = 7;
        in.regs = regs;
        in.data = data.empty() ? nullptr : data.data();
        in.data_len = uint16_t(data.size());
        pd_wire_msg out;
        uint8_t buf[PD_DATA_MAX];
        driver_call(d, conn, in, out, buf);
        EXPECT_EQ(out.kind, PD_WIRE_REPLY);
        EXPECT_EQ(out.seq, 7u);
        // Only the first data_len bytes of buf are copied, as the rest was never written.
        return {out.carry, uint8_t(out.regs.dx >> 8), out.regs,
                std::vector<uint8_t>(buf, buf + out.data_len)};
    }

    // access_type for class 1, any type, number 0.
    result open(int conn, std::vector<uint8_t> type) {
        // The length is taken before the vector is moved into the call, which may leave it empty.
        uint16_t n = uint16_t(type.size());
        return call(conn, PD_ACCESS_TYPE, {CLASS_DIX, 0xFFFF, n, 0}, std::move(type));
    }
    uint16_t open_ok(int conn, std::vector<uint8_t> type) {
        result r = open(conn, std::move(type));
        EXPECT_FALSE(r.carry) << int(r.code);
        return r.regs.ax;
    }

    // Destination in bytes 0 to 5 and type in 12 and 13, high byte first, so 0x8086 gives the
    // 0x80, 0x86 of SERVICE. The rest, source address included, stays 0xEE. n must be at least 14.
    static std::vector<uint8_t> frame(station_addr to, uint16_t type, std::size_t n = 60) {
        std::vector<uint8_t> f(n, 0xEE);
        std::memcpy(f.data(), to.data(), 6);
        f[12] = uint8_t(type >> 8);
        f[13] = uint8_t(type);
        return f;
    }

    // Declared before the driver that points to it, so it is destroyed after it.
    fake_attachment att;
    driver d;
};

const std::vector<uint8_t> SERVICE = {0x80, 0x86};

TEST_F(Driver, DriverInfoDescribesAnEthernetDriverWithItsName) {
    result r = call(1, PD_DRIVER_INFO, {0x01FF, 0, 0, 0});
    ASSERT_FALSE(r.carry);
    EXPECT_EQ(r.regs.cx >> 8, CLASS_DIX);
    EXPECT_EQ(r.regs.cx & 0xFF, 0);
    EXPECT_EQ(r.regs.dx, d.if_type);
    EXPECT_EQ(r.regs.ax & 0xFF, FUNCTIONALITY);
    ASSERT_FALSE(r.data.empty());
    // Comparing as a C string also needs the name's closing zero to be part of the reply data.
    EXPECT_STREQ(reinterpret_cast<const char*>(r.data.data()), "pktdrv test");
}

TEST_F(Driver, ATypeHeldByOneProgramIsRefusedToAnotherUntilReleased) {
    uint16_t h = open_ok(1, SERVICE);
    EXPECT_EQ(open(2, SERVICE).code, TYPE_INUSE);
    // The type is refused to its own holder as well, so a program can't open it twice.
    EXPECT_EQ(open(1, SERVICE).code, TYPE_INUSE);
    EXPECT_FALSE(open(2, {0x08, 0x00}).carry);                           // another type is free
    EXPECT_EQ(call(2, PD_RELEASE_TYPE, {0, h, 0, 0}).code, BAD_HANDLE);  // not its handle
    EXPECT_FALSE(call(1, PD_RELEASE_TYPE, {0, h, 0, 0}).carry);
    EXPECT_FALSE(open(2, SERVICE).carry);
}

// Two templates conflict when one is the beginning of the other, since some frame would then match
// both. {80} and {80 86 01 02} each overlap {80 86 01}, and the empty one overlaps everything; {80
// 86 02} differs in the third byte and is free.
TEST_F(Driver, OverlappingTemplatesConflict) {
    open_ok(1, {0x80, 0x86, 0x01});
    EXPECT_EQ(open(2, {0x80}).code, TYPE_INUSE);
    EXPECT_EQ(open(2, {0x80, 0x86, 0x01, 0x02}).code, TYPE_INUSE);
    EXPECT_EQ(open(2, {}).code, TYPE_INUSE);  // everything
    EXPECT_FALSE(open(2, {0x80, 0x86, 0x02}).carry);
}

TEST_F(Driver, AccessTypeChecksClassTypeNumberAndTemplate) {
    // Each row has one thing wrong: class, type, number, a length of 3 with 2 bytes sent, and a
    // template of 17 bytes that are all there but too many.
    struct {
        const char* what;
        pd_regs regs;
        std::vector<uint8_t> data;
        uint8_t code;
    } cases[] = {
        {"class 2", {2, 0xFFFF, 2, 0}, SERVICE, NO_CLASS},
        {"another type", {CLASS_DIX, uint16_t(d.if_type + 1), 2, 0}, SERVICE, NO_TYPE},
        {"number 1", {CLASS_DIX, 0xFFFF, 2, 1}, SERVICE, NO_NUMBER},
        {"length beyond the data", {CLASS_DIX, 0xFFFF, 3, 0}, SERVICE, BAD_TYPE},
        {"template too long", {CLASS_DIX, 0xFFFF, 17, 0}, std::vector<uint8_t>(17, 1), BAD_TYPE},
    };
    for (auto& c : cases) {
        result r = call(1, PD_ACCESS_TYPE, c.regs, c.data);
        EXPECT_TRUE(r.carry) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
    }
    // No refused request may leave a handle behind, or it would block the type for others.
    EXPECT_TRUE(d.handles.empty());
    EXPECT_FALSE(call(1, PD_ACCESS_TYPE, {CLASS_DIX, d.if_type, 2, 0}, SERVICE).carry);
}

TEST_F(Driver, HandlesOfOneProgramAreUnknownToAnother) {
    uint16_t h = open_ok(1, SERVICE);
    for (uint8_t f : {PD_GET_ADDRESS, PD_RESET_INTERFACE, PD_GET_STATISTICS, PD_RELEASE_TYPE}) {
        // The 6 is room enough for an address, so get_address can't fail for lack of space instead
        // of for the handle.
        EXPECT_EQ(call(2, f, {0, h, 6, 0}).code, BAD_HANDLE) << int(f);
        EXPECT_EQ(call(1, f, {0, uint16_t(h + 1), 6, 0}).code, BAD_HANDLE) << int(f);
    }
}

TEST_F(Driver, GetAddressNeedsSixBytes) {
    uint16_t h = open_ok(1, SERVICE);
    EXPECT_EQ(call(1, PD_GET_ADDRESS, {0, h, 5, 0}).code, NO_SPACE);
    // More room than needed is fine, and the reply gives the length used, 6 and not 10.
    result r = call(1, PD_GET_ADDRESS, {0, h, 10, 0});
    ASSERT_FALSE(r.carry);
    EXPECT_EQ(r.regs.cx, 6);
    EXPECT_EQ(r.data, std::vector<uint8_t>(att.addr.begin(), att.addr.end()));
}

TEST_F(Driver, UnknownFunctionsAreBadCommands) {
    for (uint8_t f : {0, 8, 20, 26, 255}) EXPECT_EQ(call(1, f, {}).code, BAD_COMMAND) << int(f);
}

// No type is opened here, as sending works without a handle. 1514 bytes go out whole; 13 and 1515
// are outside the limits, and a length of 60 with 59 bytes of data is refused rather than padded.
TEST_F(Driver, SendPktSendsWholeFramesAndRefusesRuntsAndGiants) {
    auto f = frame({0x02, 9, 9, 9, 9, 9}, 0x8086, 1514);
    EXPECT_FALSE(call(1, PD_SEND_PKT, {0, 0, 1514, 0}, f).carry);
    ASSERT_EQ(att.sent.size(), 1u);
    EXPECT_EQ(att.sent[0], f);
    EXPECT_EQ(call(1, PD_SEND_PKT, {0, 0, 13, 0}, std::vector<uint8_t>(13)).code, CANT_SEND);
    EXPECT_EQ(call(1, PD_SEND_PKT, {0, 0, 1515, 0}, std::vector<uint8_t>(1515)).code, CANT_SEND);
    EXPECT_EQ(call(1, PD_SEND_PKT, {0, 0, 60, 0}, std::vector<uint8_t>(59)).code, CANT_SEND);
    att.fail_send = true;
    EXPECT_EQ(call(1, PD_SEND_PKT, {0, 0, 60, 0}, frame({}, 1)).code, CANT_SEND);
    EXPECT_EQ(att.sent.size(), 1u);
    EXPECT_EQ(d.stats[STAT_PACKETS_OUT], 1u);
    EXPECT_EQ(d.stats[STAT_BYTES_OUT], 1514u);
    // Three refused lengths and one failed send; none of them adds to the packets or bytes sent.
    EXPECT_EQ(d.stats[STAT_ERRORS_OUT], 4u);
}

TEST_F(Driver, FramesGoToTheMatchingHandleWhenAddressedToTheStation) {
    uint16_t h = open_ok(1, SERVICE);
    station_addr other{0x02, 7, 7, 7, 7, 7};
    station_addr bcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    station_addr mcast{0x01, 0, 0x5E, 0, 0, 1};
    // Destination and type are judged separately: a frame for another station is passed over
    // without counting, while one for this station with a type nobody opened is counted in and
    // then dropped.
    struct {
        const char* what;
        std::vector<uint8_t> f;
        bool taken;
    } cases[] = {
        {"unicast to us", frame(att.addr, 0x8086), true},
        {"broadcast", frame(bcast, 0x8086), true},
        {"multicast", frame(mcast, 0x8086), true},
        {"unicast to another station", frame(other, 0x8086), false},
        {"another type", frame(att.addr, 0x0800), false},
        {"runt", std::vector<uint8_t>(13, 0xFF), false},
        {"giant", frame(att.addr, 0x8086, 1515), false},
    };
    for (auto& c : cases) {
        // The capture asks first; that neither counts nor loses the frame.
        EXPECT_EQ(driver_wants(d, c.f.data(), c.f.size()), c.taken) << c.what;
        const pd_handle* got = driver_route(d, c.f.data(), c.f.size());
        EXPECT_EQ(got != nullptr, c.taken) << c.what;
        if (got) {
            EXPECT_EQ(got->handle, h) << c.what;
        }
    }
    EXPECT_EQ(d.stats[STAT_PACKETS_IN], 4u);  // ours: three taken, one of no type
    // Four frames of 60 bytes. The runt and the giant count only as input errors.
    EXPECT_EQ(d.stats[STAT_BYTES_IN], 240u);
    EXPECT_EQ(d.stats[STAT_DROPPED], 1u);
    EXPECT_EQ(d.stats[STAT_ERRORS_IN], 2u);

    result s = call(1, PD_GET_STATISTICS, {0, h, 0, 0});
    // Seven counters of 4 bytes each: packets in at offset 0, bytes in at 8, dropped at 24.
    ASSERT_EQ(s.data.size(), 28u);
    EXPECT_EQ(pd_get32(s.data.data()), 4u);
    EXPECT_EQ(pd_get32(s.data.data() + 8), 240u);
    EXPECT_EQ(pd_get32(s.data.data() + 24), 1u);
}

TEST_F(Driver, TerminateTakesAReleasedHandleButNotWhileAnotherProgramHoldsOne) {
    uint16_t h = open_ok(1, SERVICE);
    uint16_t other = open_ok(2, {0x08, 0x00});
    EXPECT_FALSE(call(1, PD_RELEASE_TYPE, {0, h, 0, 0}).carry);
    // Program 1's released handle is still good enough to ask with, so it is program 2's open
    // handle that causes this refusal.
    EXPECT_EQ(call(1, PD_TERMINATE, {0, h, 0, 0}).code, CANT_TERMINATE);
    EXPECT_FALSE(d.terminating);
    // The handle is checked before anything else: program 2 still holds its type, yet the answer
    // is BAD_HANDLE.
    EXPECT_EQ(call(1, PD_TERMINATE, {0, other, 0, 0}).code, BAD_HANDLE);
    EXPECT_EQ(call(3, PD_TERMINATE, {0, 999, 0, 0}).code, BAD_HANDLE);
    driver_drop_connection(d, 2);
    EXPECT_FALSE(call(1, PD_TERMINATE, {0, h, 0, 0}).carry);
    EXPECT_TRUE(d.terminating);
}

TEST_F(Driver, SetAddressWantsSixBytesOfAStationAndNoOtherProgram) {
    std::vector<uint8_t> a = {0xAA, 0, 4, 0, 0x12, 0x34};
    EXPECT_EQ(call(1, PD_SET_ADDRESS, {0, 0, 5, 0}, {0xAA, 0, 4, 0, 0x12}).code, BAD_ADDRESS);
    // The lowest bit of the first byte marks a group address, which no station can have: 0x01 has
    // it set, 0xAA does not.
    EXPECT_EQ(call(1, PD_SET_ADDRESS, {0, 0, 6, 0}, {0x01, 0, 4, 0, 0x12, 0x34}).code, BAD_ADDRESS);
    open_ok(2, SERVICE);
    // Another program with an open handle would have the address changed under it, so the call is
    // refused until that connection is gone.
    EXPECT_EQ(call(1, PD_SET_ADDRESS, {0, 0, 6, 0}, a).code, CANT_SET);
    driver_drop_connection(d, 2);
    att.fail_set = true;
    EXPECT_EQ(call(1, PD_SET_ADDRESS, {0, 0, 6, 0}, a).code, CANT_SET);
    att.fail_set = false;
    EXPECT_FALSE(call(1, PD_SET_ADDRESS, {0, 0, 6, 0}, a).carry);
    EXPECT_EQ(att.addr, (station_addr{0xAA, 0, 4, 0, 0x12, 0x34}));
}

TEST_F(Driver, AClosedConnectionLosesEveryHandle) {
    open_ok(1, SERVICE);
    open_ok(1, {0x08, 0x06});
    driver_drop_connection(d, 1);
    EXPECT_TRUE(d.handles.empty());
    EXPECT_FALSE(open(2, SERVICE).carry);
}

TEST_F(Driver, DropRateLosesFramesEachWay) {
    d.drop_rate = 1;
    open_ok(1, SERVICE);
    auto f = frame(att.addr, 0x8086);
    EXPECT_EQ(driver_route(d, f.data(), f.size()), nullptr);
    // A frame dropped on the way out still counts as sent for the caller, as on a real network;
    // only the dropped counter shows it. With the one lost on the way in that makes 2.
    EXPECT_FALSE(call(1, PD_SEND_PKT, {0, 0, 60, 0}, f).carry);
    EXPECT_TRUE(att.sent.empty());
    EXPECT_EQ(d.stats[STAT_DROPPED], 2u);
}

TEST_F(Driver, AStationSocketGoesWithTheReplyAndIsClosedAtRelease) {
    att.sockets = 1;
    d.drop_rate = 0.5;
    result r = open(1, SERVICE);
    ASSERT_FALSE(r.carry);
    int fd = d.reply_fd;
    ASSERT_GE(fd, 0);
    // The reply and the handle name the same descriptor, not two copies.
    EXPECT_EQ(d.handles[0].sock, fd);
    ASSERT_EQ(r.data.size(), 4u);
    // Half of 2^32 is 0x80000000.
    EXPECT_EQ(pd_get32(r.data.data()), 0x80000000u);  // the drop share, of 2^32
    // This clears only the driver's note of what goes with the reply; the descriptor stays open in
    // the handle until the release.
    d.reply_fd = -1;
    EXPECT_FALSE(call(1, PD_RELEASE_TYPE, {0, r.regs.ax, 0, 0}).carry);
    // F_GETFD gives -1 for a closed descriptor. It has to be asked before the next open, which may
    // be given the same number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the driver's copy is still open";

    // A closed connection closes them too; a socket that cannot be opened refuses the type.
    open_ok(2, SERVICE);
    fd = d.reply_fd;
    driver_drop_connection(d, 2);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    att.sockets = -1;
    r = open(3, SERVICE);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.code, NO_SPACE);
    // A type refused for want of its socket must not stay registered, or nobody else could open
    // it.
    EXPECT_TRUE(d.handles.empty());
}

TEST_F(Driver, ReportsAddEveryCounter) {
    uint8_t block[PD_STATS_SIZE];
    // Counter i reports 10 + i, so a value added to the wrong counter shows.
    for (int i = 0; i < STAT_COUNT; i++) pd_put32(block + 4 * i, uint32_t(10 + i));
    d.stats[STAT_PACKETS_IN] = 5;
    driver_add_report(d, block, sizeof block);
    driver_add_report(d, block, sizeof block - 1);  // not a report
    // 5 held before plus 10 reported. Had the short block been added as well, it would be 25.
    EXPECT_EQ(d.stats[STAT_PACKETS_IN], 15u);
    for (int i = STAT_PACKETS_OUT; i < STAT_COUNT; i++)
        EXPECT_EQ(d.stats[i], uint32_t(10 + i)) << i;
}

}  // namespace
