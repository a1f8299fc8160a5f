// The socket of its own that a segment driver passes each program registered for a
// two-byte type: frames between two such programs never pass either driver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "proto/pd_wire.h"
#include "proto/station_address.h"
#include "tests/pktdrv/support.h"
#include "tests/pktdrv/wire_program.h"

namespace {

const std::vector<uint8_t> SERVICE = {0x80, 0x86};
const std::vector<uint8_t> BROADCAST(6, 0xFF);

class SegmentSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        setenv("PKTDRV_DIR", dir.path.c_str(), 1);
        seg = "s" + std::to_string(getpid());
        start(a, "0x60");
        start(b, "0x61");
        // B's station, from a handle of a type nobody sends here.
        ASSERT_EQ(pd_access(0x61, {0x12, 0x34}, keeper(3), hb), 0);
        mb = pd_address(0x61, hb);
        ASSERT_EQ(mb.size(), 6u);
        for (int box = 0; box < 4; box++) clear_box(box);
    }
    void TearDown() override { pd_get_transport().hang_up(); }

    void start(child& c, const char* vector, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--segment", seg, "--vector", vector};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string line;
        ASSERT_TRUE(start_driver(c, args, dir.path + "/err" + vector, line)) << c.errors();
    }

    std::string seg_dir() const { return dir.path + "/segment-" + seg; }
    std::string typed(const std::vector<uint8_t>& station, uint16_t type) const {
        const uint8_t t[2] = {uint8_t(type >> 8), uint8_t(type)};
        station_addr s;
        std::memcpy(s.data(), station.data(), 6);
        return seg_dir() + "/" + station_type_text(s, t);
    }
    void from_b(const std::vector<uint8_t>& f) {
        ASSERT_EQ(pd(0x61, PD_SEND_PKT, {0, 0, uint16_t(f.size()), 0}, f), 0);
    }

    temp_dir dir;
    std::string seg;
    child a, b;
    uint16_t hb = 0;
    std::vector<uint8_t> mb;
};

TEST_F(SegmentSocket, FramesBetweenTwoProgramsBypassBothDrivers) {
    uint16_t ha = 0, hb2 = 0;
    ASSERT_EQ(pd_access(0x60, SERVICE, keeper(0), ha), 0);
    ASSERT_EQ(pd_access(0x61, SERVICE, keeper(1), hb2), 0);
    auto ma = pd_address(0x60, ha);
    EXPECT_TRUE(path_exists(typed(ma, 0x8086)));
    EXPECT_TRUE(path_exists(typed(mb, 0x8086)));

    // Both drivers stopped: unicast still flows both ways, byte for byte.
    ASSERT_EQ(kill(a.pid, SIGSTOP), 0);
    ASSERT_EQ(kill(b.pid, SIGSTOP), 0);
    auto big = make_frame(mb, ma, 0x8086, 1514, 1);
    ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 1514, 0}, big), 0);
    std::vector<uint8_t> got;
    EXPECT_TRUE(next_frame(1, got, 3000));
    EXPECT_EQ(got, big);
    auto small = make_frame(ma, mb, 0x8086, 60, 2);
    from_b(small);
    EXPECT_TRUE(next_frame(0, got, 3000));
    EXPECT_EQ(got, small);
    // A group frame needs the driver, which knows the stations: it comes once it runs.
    auto all = make_frame(BROADCAST, ma, 0x8086, 100, 3);
    ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 100, 0}, all), 0);
    EXPECT_FALSE(next_frame(1, got, 300));
    ASSERT_EQ(kill(a.pid, SIGCONT), 0);
    ASSERT_EQ(kill(b.pid, SIGCONT), 0);
    ASSERT_TRUE(next_frame(1, got, 3000));
    EXPECT_EQ(got, all);
    // A card does not hear itself, nor a station another's frames.
    ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 80, 0}, make_frame(ma, ma, 0x8086, 80, 4)), 0);
    EXPECT_FALSE(next_frame(0, got, 300));
}

TEST_F(SegmentSocket, AReleasedSocketLeavesTheDirectoryAndHearsNothing) {
    wire_program p;
    ASSERT_TRUE(p.connect_to(dir.path, 0x60));
    uint16_t h = 0;
    bool flagged = false;
    int kept = p.access(SERVICE, h, flagged);
    ASSERT_GE(kept, 0) << "no socket passed with the access_type reply";
    EXPECT_TRUE(flagged);
    auto ma = p.address(h);
    ASSERT_EQ(ma.size(), 6u);
    // The drop share, the station and the segment's directory.
    ASSERT_GT(p.access_data.size(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(p.access_data.begin() + 4, p.access_data.begin() + 10), ma);
    EXPECT_EQ(std::string(p.access_data.begin() + 10, p.access_data.end()), seg_dir());

    auto first = make_frame(ma, mb, 0x8086, 100, 1);
    from_b(first);
    auto got = frames_on(kept, 3000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], first);

    ASSERT_EQ(p.simple(PD_RELEASE_TYPE, h), 0);
    EXPECT_FALSE(path_exists(typed(ma, 0x8086)));
    from_b(make_frame(ma, mb, 0x8086, 100, 2));
    EXPECT_TRUE(frames_on(kept, 300).empty()) << "a released socket still hears its type";
    close(kept);

    // Registered anew, the type has its socket again.
    uint16_t again = 0;
    ASSERT_EQ(pd_access(0x60, SERVICE, keeper(0), again), 0);
    auto third = make_frame(ma, mb, 0x8086, 100, 3);
    from_b(third);
    std::vector<uint8_t> f;
    ASSERT_TRUE(next_frame(0, f, 3000));
    EXPECT_EQ(f, third);
}

TEST_F(SegmentSocket, EachTypeHasItsOwnAndALongerTemplateGoesThroughTheDriver) {
    wire_program p, q;
    ASSERT_TRUE(p.connect_to(dir.path, 0x60));
    ASSERT_TRUE(q.connect_to(dir.path, 0x60));
    const uint16_t types[3] = {0x9001, 0x9002, 0x88B5};
    int socks[3];
    uint16_t h[3];
    bool flagged;
    for (int i = 0; i < 3; i++) {
        socks[i] =
            (i < 2 ? p : q).access({uint8_t(types[i] >> 8), uint8_t(types[i])}, h[i], flagged);
        ASSERT_GE(socks[i], 0) << i;
    }
    // Three bytes name no socket: that handle's frames come on the connection.
    uint16_t hl = 0;
    EXPECT_LT(q.access({0x90, 0x03, 0x07}, hl, flagged), 0);
    EXPECT_FALSE(flagged);
    auto ma = p.address(h[0]);

    std::vector<uint8_t> sent[3];
    for (int i = 0; i < 3; i++) {
        sent[i] = make_frame(ma, mb, types[i], 100 + i, uint8_t(i));
        from_b(sent[i]);
    }
    auto longer = make_frame(ma, mb, 0x9003, 120, 9);
    longer[14] = 0x07;
    from_b(longer);
    for (int i = 0; i < 3; i++) {
        auto got = frames_on(socks[i], 3000);
        ASSERT_EQ(got.size(), 1u) << "type " << std::hex << types[i];
        EXPECT_EQ(got[0], sent[i]);
        close(socks[i]);
    }
    pd_wire_msg m;
    ASSERT_TRUE(q.next_message(m));
    EXPECT_EQ(m.kind, PD_WIRE_FRAME);
    EXPECT_EQ(m.regs.bx, hl);
    EXPECT_EQ(std::vector<uint8_t>(m.data, m.data + m.data_len), longer);
}

TEST_F(SegmentSocket, AFrameOfAnotherTypeSentStraightToTheSocketIsKeptOut) {
    uint16_t ha = 0;
    ASSERT_EQ(pd_access(0x60, SERVICE, keeper(0), ha), 0);
    auto ma = pd_address(0x60, ha);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = typed(ma, 0x8086);
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    auto wrong = make_frame(ma, mb, 0x0800, 100, 1);
    auto right = make_frame(ma, mb, 0x8086, 100, 2);
    for (const auto* f : {&wrong, &right})
        ASSERT_EQ(sendto(s, f->data(), f->size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                  ssize_t(f->size()));
    close(s);
    std::vector<uint8_t> got;
    ASSERT_TRUE(next_frame(0, got, 3000));
    EXPECT_EQ(got, right);
    EXPECT_FALSE(next_frame(0, got, 300));
}

TEST_F(SegmentSocket, SetAddressMovesTheProgramsSocket) {
    uint16_t ha = 0;
    ASSERT_EQ(pd_access(0x60, SERVICE, keeper(0), ha), 0);
    auto old = pd_address(0x60, ha);
    std::vector<uint8_t> fresh = {0x02, 0xAB, 0xCD, 0, 0, 2};
    ASSERT_EQ(pd(0x60, PD_SET_ADDRESS, {0, 0, 6, 0}, fresh), 0);
    EXPECT_TRUE(path_exists(typed(fresh, 0x8086)));
    EXPECT_FALSE(path_exists(typed(old, 0x8086)));
    auto f = make_frame(fresh, mb, 0x8086, 64, 1);
    from_b(f);
    std::vector<uint8_t> got;
    ASSERT_TRUE(next_frame(0, got, 3000));
    EXPECT_EQ(got, f);
    // Our own new address hears nothing we send.
    ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 64, 0}, make_frame(fresh, fresh, 0x8086, 64, 2)), 0);
    EXPECT_FALSE(next_frame(0, got, 300));
}

TEST_F(SegmentSocket, StatisticsCountWhatTheProgramTookSentAndRefused) {
    uint16_t ha = 0;
    ASSERT_EQ(pd_access(0x60, SERVICE, half_refuser, ha), 0);
    auto ma = pd_address(0x60, ha);
    refuser_offers = 0;
    for (int i = 0; i < 4; i++) from_b(make_frame(ma, mb, 0x8086, 100, uint8_t(i)));
    std::vector<uint8_t> unused;
    EXPECT_TRUE(eventually([&] { return next_frame(0, unused, 1), refuser_offers == 4; }, 3000));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 200, 0}, make_frame(mb, ma, 0x8086, 200, 9)), 0);
    pd_call_out o;
    ASSERT_EQ(pd(0x60, PD_GET_STATISTICS, {0, ha, 0, 0}, {}, &o), 0);
    ASSERT_EQ(o.data_len, PD_STATS_SIZE);
    EXPECT_EQ(pd_get32(o.data + 0), 4u);    // packets in
    EXPECT_EQ(pd_get32(o.data + 4), 3u);    // packets out
    EXPECT_EQ(pd_get32(o.data + 8), 400u);  // bytes in
    EXPECT_EQ(pd_get32(o.data + 12), 600u);
    EXPECT_EQ(pd_get32(o.data + 24), 2u);  // refused by the receiver
}

TEST_F(SegmentSocket, DropRateLosesFramesInTheProgramsOwnPath) {
    child c;
    start(c, "0x62", {"--drop-rate", "1"});
    uint16_t h = 0;
    ASSERT_EQ(pd_access(0x62, SERVICE, keeper(2), h), 0);
    auto mc = pd_address(0x62, h);
    for (int i = 0; i < 5; i++) from_b(make_frame(mc, mb, 0x8086, 100, uint8_t(i)));
    uint16_t hb2 = 0;
    ASSERT_EQ(pd_access(0x61, SERVICE, keeper(1), hb2), 0);
    ASSERT_EQ(pd(0x62, PD_SEND_PKT, {0, 0, 100, 0}, make_frame(mb, mc, 0x8086, 100, 9)), 0);
    std::vector<uint8_t> got;
    EXPECT_FALSE(next_frame(2, got, 500));
    EXPECT_FALSE(next_frame(1, got, 200));  // B never hears the lost one
    pd_call_out o;
    ASSERT_EQ(pd(0x62, PD_GET_STATISTICS, {0, h, 0, 0}, {}, &o), 0);
    EXPECT_EQ(pd_get32(o.data + 0), 5u);
    EXPECT_EQ(pd_get32(o.data + 4), 0u);
    EXPECT_EQ(pd_get32(o.data + 24), 6u);  // five in, one out, lost on purpose
}

TEST_F(SegmentSocket, ARelayingDriverPassesNoSocket) {
    child c;
    start(c, "0x62", {"--relay"});
    wire_program p;
    ASSERT_TRUE(p.connect_to(dir.path, 0x62));
    uint16_t h = 0;
    bool flagged = true;
    EXPECT_LT(p.access(SERVICE, h, flagged), 0);
    EXPECT_FALSE(flagged);
    auto mc = p.address(h);
    ASSERT_EQ(mc.size(), 6u);
    EXPECT_FALSE(path_exists(typed(mc, 0x8086)));
    auto f = make_frame(mc, mb, 0x8086, 100, 1);
    from_b(f);
    pd_wire_msg m;
    ASSERT_TRUE(p.next_message(m));
    EXPECT_EQ(m.kind, PD_WIRE_FRAME);
    EXPECT_EQ(std::vector<uint8_t>(m.data, m.data + m.data_len), f);
}

}  // namespace
