// The real driver on a virtual segment: frames between two drivers, handles across
// programs, terminate, bad requests and bad command lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/attention.h"
#include "platform/sleep.h"
#include "proto/pd_wire.h"
#include "tests/pktdrv/support.h"

namespace {

// Starts real driver processes in a temporary directory and calls them from this process as a
// program would. The Segment fixture supplies the directory and the segment name, and start brings
// up a driver at a vector; 0x60 and 0x61 serve as two stations of one segment. Frames come back
// through receivers: keeper(n) pairs with next_frame(n), while numbered records just the frame
// numbers for the tests of order. raw_conn and encode go round the transport to send malformed
// messages. PKTDRV_DIR must be set before the first driver starts, which SetUp does.
const std::vector<uint8_t> SERVICE = {0x80, 0x86};
const std::vector<uint8_t> BROADCAST(6, 0xFF);

// Each test gets a fresh fixture and so a directory of its own, which keeps sockets of one test
// out of the next. A test's child objects are locals and are destroyed before dir.
class Segment : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        setenv("PKTDRV_DIR", dir.path.c_str(), 1);
        seg = "s" + std::to_string(getpid());
    }

    // Returns once the driver has printed its ready line, so the caller may use the vector at
    // once. It is void because ASSERT_TRUE leaves by a plain return, which ends this helper and
    // not the test that called it.
    void start(child& c, const char* vector, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--segment", seg, "--vector", vector};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string line;
        ASSERT_TRUE(start_driver(c, args, dir.path + "/err" + vector, line)) << c.errors();
        EXPECT_NE(line.find(std::string("vector ") + vector), std::string::npos) << line;
    }

    // Where the stations of the segment have their sockets, each named by its address in
    // lower-case hex with colons.
    std::string seg_dir() const { return dir.path + "/segment-" + seg; }

    temp_dir dir;
    std::string seg;
};

TEST_F(Segment, TwoDriversCarryFramesBothWaysByteForByte) {
    child a, b;
    start(a, "0x60");
    start(b, "0x61");
    uint16_t ha = 0, hb = 0;
    ASSERT_EQ(pd_access(0x60, SERVICE, keeper(0), ha), 0);
    ASSERT_EQ(pd_access(0x61, SERVICE, keeper(1), hb), 0);
    auto ma = pd_address(0x60, ha), mb = pd_address(0x61, hb);
    ASSERT_EQ(ma.size(), 6u);
    ASSERT_EQ(mb.size(), 6u);
    EXPECT_NE(ma, mb);
    EXPECT_EQ(ma[0] & 3, 2);  // locally administered unicast

    // 1514 bytes is the longest frame: 14 of Ethernet header and 1500 of payload. In the register
    // lists the second value carries a handle and the third, CX, a length.
    auto big = make_frame(mb, ma, 0x8086, 1514, 1);
    ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 1514, 0}, big), 0);
    std::vector<uint8_t> got;
    ASSERT_TRUE(next_frame(1, got, 3000));
    EXPECT_EQ(got, big);

    auto small = make_frame(ma, mb, 0x8086, 60, 2);
    ASSERT_EQ(pd(0x61, PD_SEND_PKT, {0, 0, 60, 0}, small), 0);
    ASSERT_TRUE(next_frame(0, got, 3000));
    EXPECT_EQ(got, small);

    // Broadcast reaches the other station and not the sender; other types stay out.
    auto other = make_frame(mb, ma, 0x0800, 100, 3);
    // Sent ahead of the broadcast on purpose: if the driver handed this type on, next_frame(1)
    // would return it first and the comparison with bc would fail.
    ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 100, 0}, other), 0);
    auto bc = make_frame(BROADCAST, ma, 0x8086, 200, 4);
    ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 200, 0}, bc), 0);
    ASSERT_TRUE(next_frame(1, got, 3000));
    EXPECT_EQ(got, bc);
    EXPECT_FALSE(next_frame(0, got, 100));

    pd_call_out st;
    ASSERT_EQ(pd(0x61, PD_GET_STATISTICS, {0, hb, 0, 0}, {}, &st), 0);
    // Seven 32-bit counters make 28 bytes. B took in 1514, 100 and 200 bytes, so 3 packets and
    // 1814 bytes, and sent one. The frame of type 0x0800 counts as received and also as lost.
    ASSERT_EQ(st.data_len, 28);
    EXPECT_EQ(pd_get32(st.data + 0), 3u);  // packets in
    EXPECT_EQ(pd_get32(st.data + 4), 1u);  // packets out
    EXPECT_EQ(pd_get32(st.data + 8), 1514u + 100 + 200);
    EXPECT_EQ(pd_get32(st.data + 24), 1u);  // the frame of no one's type
}

TEST_F(Segment, ATypeHeldByAnotherProgramIsInUseUntilItEnds) {
    child a;
    start(a, "0x60");
    child holder;
    ASSERT_TRUE(holder.start({PD_HOLD_BIN, "0x60", "8086"}, ""));
    std::string line;
    ASSERT_TRUE(holder.read_line(line, 5000));
    ASSERT_EQ(line.rfind("handle ", 0), 0u) << line;
    uint16_t h;
    EXPECT_EQ(pd_access(0x60, SERVICE, keeper(0), h), 10);  // type_inuse
    // pd_hold reads its input until it ends, so closing the pipe makes it return 0 and drop its
    // connection.
    close(holder.in);
    // The number may be reused by another descriptor, so the child object must not keep it.
    holder.in = -1;
    EXPECT_EQ(holder.wait_exit(5000), 0);
    // The driver learns of the program's end on its own time, after the exit seen here, so the
    // access is tried again until the type is free.
    EXPECT_TRUE(eventually([&] { return pd_access(0x60, SERVICE, keeper(0), h) == 0; }, 2000));
}

// SIGKILL leaves the program no chance to release anything, so the driver has to notice by itself
// that the program is gone.
TEST_F(Segment, AKilledProgramReleasesItsType) {
    child a;
    start(a, "0x60");
    child holder;
    ASSERT_TRUE(holder.start({PD_HOLD_BIN, "0x60", "8086"}, ""));
    std::string line;
    ASSERT_TRUE(holder.read_line(line, 5000));
    ASSERT_EQ(line.rfind("handle ", 0), 0u) << line;
    kill(holder.pid, SIGKILL);
    holder.wait_exit(5000);
    uint16_t h;
    EXPECT_TRUE(eventually([&] { return pd_access(0x60, SERVICE, keeper(0), h) == 0; }, 2000));
}

TEST_F(Segment, TerminateEndsTheDriverAndRemovesItsSockets) {
    child a, b;
    start(a, "0x60");
    start(b, "0x61");
    uint16_t h, hb;
    ASSERT_EQ(pd_access(0x60, SERVICE, keeper(0), h), 0);
    // Read while the driver still answers: the address is needed below to name the station socket
    // that must be gone.
    auto station = pd_address(0x60, h);
    ASSERT_EQ(pd_access(0x61, {0x08, 0x00}, keeper(1), hb), 0);
    EXPECT_EQ(pd(0x60, PD_RELEASE_TYPE, {0, h, 0, 0}, {}), 0);
    // The handle was released one line above and still serves for this call, as no program holds a
    // handle at this driver any more.
    EXPECT_EQ(pd(0x60, PD_TERMINATE, {0, h, 0, 0}, {}), 0);
    int st = a.wait_exit(5000);
    ASSERT_NE(st, -1);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_FALSE(path_exists(dir.path + "/0x60"));
    // Six pairs of digits and five colons are 17 characters, plus the closing zero.
    char name[18];
    std::snprintf(name, sizeof name, "%02x:%02x:%02x:%02x:%02x:%02x", station[0], station[1],
                  station[2], station[3], station[4], station[5]);
    EXPECT_FALSE(path_exists(seg_dir() + "/" + name));
    // The second driver shares the directory and the segment; ending the first must leave its
    // vector alone.
    EXPECT_TRUE(path_exists(dir.path + "/0x61"));
    EXPECT_EQ(pd(0x60, PD_DRIVER_INFO, {0xFF, 0, 0, 0}, {}), 15);  // no_interface
}

TEST_F(Segment, TerminateIsRefusedWhileAnotherProgramHoldsAHandle) {
    child a;
    start(a, "0x60");
    child holder;
    ASSERT_TRUE(holder.start({PD_HOLD_BIN, "0x60", "8086"}, ""));
    std::string line;
    ASSERT_TRUE(holder.read_line(line, 5000));
    uint16_t h;
    ASSERT_EQ(pd_access(0x60, {0x08, 0x06}, keeper(0), h), 0);
    EXPECT_EQ(pd(0x60, PD_TERMINATE, {0, h, 0, 0}, {}), 7);  // cant_terminate
    // wait_exit gives -1 while the process still runs, so here -1 is the wanted result.
    EXPECT_EQ(a.wait_exit(50), -1);
    EXPECT_TRUE(path_exists(dir.path + "/0x60"));
}

TEST_F(Segment, SigtermEndsTheDriverAndRemovesItsSocket) {
    child a;
    start(a, "0x60");
    kill(a.pid, SIGTERM);
    int st = a.wait_exit(5000);
    ASSERT_NE(st, -1);
    // The default action of SIGTERM would end the process by signal and WIFEXITED would be false;
    // a normal exit with 0 shows that the driver caught it and shut down in order.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_FALSE(path_exists(dir.path + "/0x60"));
}

// A raw connection to the vector, to send what no transport would.
struct raw_conn {
    // SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole message. The driver
    // speaks first: its greeting is taken off here, or the first ask would read it as a reply. ok
    // stays false when the connection fails, the greeting does not come or it is not a driver's.
    explicit raw_conn(const std::string& path) {
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        // A driver that stays silent makes recv fail after 3 seconds instead of hanging the test.
        timeval tv{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        uint8_t g[64];
        ok = ok && recv(fd, g, sizeof g, 0) == ssize_t(PD_GREETING_SIZE) &&
             pd_wire_is_driver(g, PD_GREETING_SIZE);
    }
    ~raw_conn() { close(fd); }
    // Sends `msg` and reads the reply: its error code, -1 without a reply.
    int ask(const std::vector<uint8_t>& msg) {
        // MSG_NOSIGNAL turns a closed connection into a failed send; without it SIGPIPE would kill
        // the test program.
        if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size())) return -1;
        uint8_t buf[PD_WIRE_MAX];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        pd_wire_msg r;
        if (n <= 0 || !pd_wire_decode(buf, std::size_t(n), r) || r.kind != PD_WIRE_REPLY) return -1;
        // The error code sits in the high byte of DX: 0x0B00 gives 11. DX counts as an error only
        // with carry set.
        return r.carry ? r.regs.dx >> 8 : 0;
    }
    int fd;
    bool ok;
};

// Programs take the vector's name as the sign that the driver is there: from the moment
// it appears, a connection must be accepted, never refused.
TEST_F(Segment, TheVectorTakesConnectionsFromTheMomentItsNameAppears) {
    const std::string path = dir.path + "/0x60";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    for (int round = 0; round < 50; round++) {
        SCOPED_TRACE(round);
        child a;
        // Started directly and not through start, which would wait for the ready line and so miss
        // the moment the name appears. With --foreground the process started is the driver, so
        // a.pid is the one to signal.
        ASSERT_TRUE(a.start({PKTDRV_BIN, "--segment", seg, "--vector", "0x60", "--foreground"},
                            dir.path + "/err"));
        // Connecting over and over until the name is there, so as to come as early as any.
        int fd = -1, e = ENOENT;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Only a missing name is tried again. A socket that is bound but not yet listening answers
        // ECONNREFUSED, which ends the loop and fails the check below.
        while (e == ENOENT && std::chrono::steady_clock::now() < until) {
            if (fd >= 0) close(fd);
            fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            e = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
        }
        close(fd);
        ASSERT_EQ(e, 0) << std::strerror(e);
        kill(a.pid, SIGTERM);
        ASSERT_NE(a.wait_exit(5000), -1);
        // The next round must begin without the name, or it would meet the old socket instead of
        // the birth of a new one.
        ASSERT_FALSE(path_exists(path));
    }
}

// Builds a well-formed call message as raw bytes, which a test may then spoil. data is a copy that
// lives until the function returns, so m.data stays valid while the message is encoded; the buffer
// starts at the maximum size and is cut to the length written.
std::vector<uint8_t> encode(uint8_t function, pd_regs regs, std::vector<uint8_t> data) {
    pd_wire_msg m;
    m.kind = PD_WIRE_CALL;
    m.function = function;
    // Any number will do, as ask does not compare the sequence number of the reply.
    m.seq = 99;
    m.regs = regs;
    m.data = data.data();
    m.data_len = uint16_t(data.size());
    std::vector<uint8_t> buf(PD_WIRE_MAX);
    buf.resize(pd_wire_encode(m, buf.data()));
    return buf;
}

// The bad messages all go over one connection, so each one also checks that the error before it
// left the connection usable.
TEST_F(Segment, BadRequestsAreAnsweredAndTheDriverGoesOn) {
    child a;
    start(a, "0x60");
    raw_conn c(dir.path + "/0x60");
    ASSERT_TRUE(c.ok);
    auto good = encode(PD_DRIVER_INFO, {0x01FF, 0, 0, 0}, {});
    auto wrong_len = good;
    // The good message carries no data, so a length of 5 here promises bytes that do not follow.
    wrong_len[16] = 5;
    auto wrong_kind = good;
    wrong_kind[0] = PD_WIRE_REPLY;
    std::vector<uint8_t> giant(4000, 0);
    // With a valid kind in front, it is the length of the message that gets it refused.
    giant[0] = PD_WIRE_CALL;
    struct {
        const char* what;
        std::vector<uint8_t> msg;
        int code;
    } cases[] = {
        {"data length wrong", wrong_len, 11},
        {"not a call", wrong_kind, 11},
        {"longer than any message", giant, 11},
        {"unknown function", encode(0x30, {}, {}), 11},
        {"runt frame", encode(PD_SEND_PKT, {0, 0, 13, 0}, std::vector<uint8_t>(13)), 12},
        {"giant frame", encode(PD_SEND_PKT, {0, 0, 1515, 0}, std::vector<uint8_t>(1515)), 12},
        {"frame shorter than CX", encode(PD_SEND_PKT, {0, 0, 60, 0}, std::vector<uint8_t>(40)), 12},
        {"unknown handle", encode(PD_RELEASE_TYPE, {0, 4242, 0, 0}, {}), 1},
        {"short address buffer", encode(PD_GET_ADDRESS, {0, 1, 2, 0}, {}), 1},
        {"group address", encode(PD_SET_ADDRESS, {0, 0, 6, 0}, {1, 2, 3, 4, 5, 6}), 14},
    };
    // The frame lengths lie one step outside the limits: 13 bytes is one less than the Ethernet
    // header, 1515 one more than the longest frame. The group address is refused for its first
    // byte, 1, whose lowest bit marks a group.
    for (auto& k : cases) EXPECT_EQ(c.ask(k.msg), k.code) << k.what;
    // A message too short to answer is dropped; the connection still works.
    uint8_t tiny[3] = {1, 2, 3};
    // Nothing may come back for this one: a reply would wait in the socket and be read by the next
    // ask in place of its own.
    send(c.fd, tiny, sizeof tiny, MSG_NOSIGNAL);
    EXPECT_EQ(c.ask(good), 0);
    EXPECT_EQ(pd(0x60, PD_DRIVER_INFO, {0xFF, 0, 0, 0}, {}), 0);
    EXPECT_EQ(a.wait_exit(0), -1);
}

TEST_F(Segment, DriverInfoNamesTheDriver) {
    child a;
    start(a, "0x60");
    pd_call_out o;
    ASSERT_EQ(pd(0x60, PD_DRIVER_INFO, {0xFF, 0, 0, 0}, {}, &o), 0);
    EXPECT_EQ(o.regs.cx >> 8, 1);  // class: Ethernet
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.data)), "pktdrv segment " + seg);
    uint8_t g[16];
    ASSERT_TRUE(pd_get_transport().peek_vector(0x60, g));
    // The signature that programs look for starts three bytes into the handler.
    EXPECT_EQ(0, std::memcmp(g + 3, "PKT DRVR", 8));
    EXPECT_FALSE(pd_get_transport().peek_vector(0x61, g));
}

TEST_F(Segment, ADriverThatDiesAnswersNoInterfaceAtOnce) {
    child a;
    start(a, "0x60");
    uint16_t h;
    ASSERT_EQ(pd_access(0x60, SERVICE, keeper(0), h), 0);
    // The killed driver cannot remove its socket name, so the call below finds the name with
    // nobody behind it, and the next driver must be able to take the vector over.
    kill(a.pid, SIGKILL);
    a.wait_exit(5000);
    EXPECT_EQ(pd(0x60, PD_GET_ADDRESS, {0, h, 6, 0}, {}), 15);
    // A new driver at the vector is found by the next call.
    child b;
    start(b, "0x60");
    EXPECT_EQ(pd(0x60, PD_DRIVER_INFO, {0xFF, 0, 0, 0}, {}), 0);
    // The new driver answers, but does not know the old handle: the code is 1, not the 15 of a
    // vector without a driver.
    EXPECT_EQ(pd(0x60, PD_GET_ADDRESS, {0, h, 6, 0}, {}), 1);  // that handle died with it
}

TEST_F(Segment, StaleStationsDoNotStopABroadcast) {
    child a, b;
    start(a, "0x60");
    start(b, "0x61");
    // A station that died without removing its socket, and a file that is no station.
    std::string stale = seg_dir() + "/02:00:00:00:00:99";
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, stale.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Closing a bound socket leaves its name in the directory; a send to it is refused from then
    // on.
    close(s);
    std::string plain = seg_dir() + "/02:00:00:00:00:98";
    // Its name is a valid station name, so the driver does come across it in the broadcast, but it
    // must not delete a file that is no socket.
    std::ofstream(plain) << "not a socket";

    uint16_t ha, hb;
    ASSERT_EQ(pd_access(0x60, SERVICE, keeper(0), ha), 0);
    ASSERT_EQ(pd_access(0x61, SERVICE, keeper(1), hb), 0);
    auto ma = pd_address(0x60, ha);
    auto bc = make_frame(BROADCAST, ma, 0x8086, 300, 5);
    ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 300, 0}, bc), 0);
    std::vector<uint8_t> got;
    ASSERT_TRUE(next_frame(1, got, 3000));
    EXPECT_EQ(got, bc);
    // B may hear the broadcast before the driver comes to the stale name.
    EXPECT_TRUE(eventually([&] { return !path_exists(stale); }, 3000));
    EXPECT_TRUE(path_exists(plain));
    // No file has this address. As on a real wire, the sender is not told that nobody took the
    // frame.
    auto to_stale = make_frame({2, 0, 0, 0, 0, 0x97}, ma, 0x8086, 60, 6);
    EXPECT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 60, 0}, to_stale), 0);  // nobody there: lost
}

TEST_F(Segment, SetAddressRenamesTheStation) {
    child a, b;
    start(a, "0x60");
    start(b, "0x61");
    std::vector<uint8_t> fresh = {0x02, 0xAB, 0xCD, 0, 0, 1};
    EXPECT_EQ(pd(0x61, PD_SET_ADDRESS, {0, 0, 6, 0}, fresh), 0);
    uint16_t ha, hb;
    ASSERT_EQ(pd_access(0x60, SERVICE, keeper(0), ha), 0);
    ASSERT_EQ(pd_access(0x61, SERVICE, keeper(1), hb), 0);
    EXPECT_EQ(pd_address(0x61, hb), fresh);
    EXPECT_TRUE(path_exists(seg_dir() + "/02:ab:cd:00:00:01"));
    // Senders find a station by the name of its socket, so a frame to the new address arrives only
    // if the rename reached the segment's directory as well as the driver's own state.
    auto f = make_frame(fresh, pd_address(0x60, ha), 0x8086, 64, 7);
    ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 64, 0}, f), 0);
    std::vector<uint8_t> got;
    ASSERT_TRUE(next_frame(1, got, 3000));
    EXPECT_EQ(got, f);
    // The address of a live station cannot be taken.
    EXPECT_EQ(pd(0x60, PD_SET_ADDRESS, {0, 0, 6, 0}, fresh), 13);  // cant_set
}

// An address given on the command line is not exchanged for a free one: the second driver has to
// end and say why.
TEST_F(Segment, AnExplicitAddressInUseIsRefused) {
    child a;
    start(a, "0x60", {"--address", "02:00:00:00:00:01"});
    child b;
    std::string line;
    EXPECT_FALSE(
        start_driver(b, {"--segment", seg, "--vector", "0x61", "--address", "02:00:00:00:00:01"},
                     dir.path + "/errb", line));
    EXPECT_NE(b.wait_exit(5000), -1);
    EXPECT_NE(b.errors().find("in use"), std::string::npos) << b.errors();
}

TEST_F(Segment, BadStartsEndWithAClearError) {
    child a;
    start(a, "0x60");
    // Status 2 is for a command line that cannot be parsed, status 1 for a start that fails
    // afterwards. A bad segment name passes the parser and is refused later, so it ends with 1.
    struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--vector", "0x60", "--segment", seg}, 1, "already served"},
        {{"--vector", "0x61", "--address", "02:00:00"}, 2, "--address"},
        {{"--vector", "0x61", "--segment", "../x"}, 1, "segment name"},
        {{"--vector", "0x61", "--interface", "nosuchif0"}, 1, "nosuchif0"},
        {{"--bogus"}, 2, "unknown option"},
    };
    for (auto& c : cases) {
        child x;
        std::vector<std::string> argv = {PKTDRV_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Without it the exit status could be that of a starting process which leaves a resident
        // driver behind.
        argv.push_back("--foreground");
        ASSERT_TRUE(x.start(argv, dir.path + "/errx"));
        int st = x.wait_exit(5000);
        ASSERT_NE(st, -1) << c.says;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.status) << c.says << ": " << st;
        EXPECT_NE(x.errors().find(c.says), std::string::npos) << x.errors();
    }
    // The refused start at 0x60 must not have taken the socket of the driver that serves it.
    EXPECT_EQ(pd(0x60, PD_DRIVER_INFO, {0xFF, 0, 0, 0}, {}), 0);
}

// Kills the resident drivers that a failing test leaves behind.
struct resident {
    ~resident() {
        for (pid_t p : pids) kill(p, SIGKILL);
    }
    // Takes the process id from the ready line; stol stops at the first character that is no
    // digit, so text after the number does no harm. A line without a pid adds nothing.
    void note(const std::string& line) {
        auto at = line.find("pid ");
        if (at != std::string::npos) pids.push_back(pid_t(std::stol(line.substr(at + 4))));
    }
    std::vector<pid_t> pids;
};

TEST_F(Segment, GoesResidentOnceItsSocketIsReady) {
    std::string out;
    resident guard;
    int st = run({PKTDRV_BIN, "--segment", seg}, &out);
    // Noted before the checks, so that the driver is killed even when one of them ends the test.
    guard.note(out);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(out.find("vector 0x60"), std::string::npos) << out;
    EXPECT_NE(out.find(", station "), std::string::npos) << out;
    // run returns when the starting process ends, and by then the socket must be there, so these
    // checks do not wait.
    EXPECT_TRUE(path_exists(dir.path + "/0x60"));
    EXPECT_EQ(pd(0x60, PD_DRIVER_INFO, {0xFF, 0, 0, 0}, {}), 0);
    // The next one takes the next free vector.
    st = run({PKTDRV_BIN, "--segment", seg}, &out);
    guard.note(out);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_NE(out.find("vector 0x61"), std::string::npos) << out;
    for (uint8_t v : {0x60, 0x61}) {
        uint16_t h;
        ASSERT_EQ(pd_access(v, SERVICE, keeper(0), h), 0);
        EXPECT_EQ(pd(v, PD_RELEASE_TYPE, {0, h, 0, 0}, {}), 0);
        EXPECT_EQ(pd(v, PD_TERMINATE, {0, h, 0, 0}, {}), 0);
    }
    // The resident drivers are not children of this process and cannot be waited for; the
    // vanishing of their names shows that they ended.
    EXPECT_TRUE(eventually(
        [&] { return !path_exists(dir.path + "/0x60") && !path_exists(dir.path + "/0x61"); },
        3000));
}

}  // namespace

namespace {

// Writes straight to the station's datagram socket, as another station would, because the driver's
// own send call refuses such lengths.
TEST_F(Segment, RuntsAndGiantsFromTheWireAreCountedNotDelivered) {
    child b;
    start(b, "0x61");
    uint16_t hb;
    ASSERT_EQ(pd_access(0x61, SERVICE, keeper(1), hb), 0);
    auto mb = pd_address(0x61, hb);
    char name[18];
    std::snprintf(name, sizeof name, "%02x:%02x:%02x:%02x:%02x:%02x", mb[0], mb[1], mb[2], mb[3],
                  mb[4], mb[5]);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, (seg_dir() + "/" + name).c_str(), sizeof sa.sun_path - 1);
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    auto put = [&](const std::vector<uint8_t>& f) {
        return sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
               ssize_t(f.size());
    };
    std::vector<uint8_t> from = {2, 0, 0, 0, 0, 5};
    auto runt = make_frame(mb, from, 0x8086, 14, 1);
    // One byte short of an Ethernet header.
    runt.resize(13);
    ASSERT_TRUE(put(runt));
    ASSERT_TRUE(put(make_frame(mb, from, 0x8086, 2000, 2)));
    auto good = make_frame(mb, from, 0x8086, 1514, 3);
    // Sent last on purpose: datagrams stay in order, so once this frame arrives the two bad ones
    // have been dealt with and the counters below are final.
    ASSERT_TRUE(put(good));
    close(s);
    std::vector<uint8_t> got;
    ASSERT_TRUE(next_frame(1, got, 3000));
    EXPECT_EQ(got, good);
    EXPECT_FALSE(next_frame(1, got, 50));
    pd_call_out st;
    ASSERT_EQ(pd(0x61, PD_GET_STATISTICS, {0, hb, 0, 0}, {}, &st), 0);
    EXPECT_EQ(pd_get32(st.data + 0), 1u);   // packets in
    EXPECT_EQ(pd_get32(st.data + 16), 2u);  // errors in
}

}  // namespace

namespace {

// One thread sends through A while this one calls B, so frames and replies mix on B's connection.
// Neither may be taken for the other, and the frames must keep their order.
TEST_F(Segment, FramesArriveInOrderWhileTheProgramIsInCalls) {
    child a, b;
    start(a, "0x60");
    start(b, "0x61");
    uint16_t ha, hb;
    ASSERT_EQ(pd_access(0x60, SERVICE, keeper(0), ha), 0);
    ASSERT_EQ(pd_access(0x61, SERVICE, keeper(1), hb), 0);
    auto ma = pd_address(0x60, ha), mb = pd_address(0x61, hb);
    constexpr int FRAMES = 300;
    std::thread sender([&] {
        for (int i = 0; i < FRAMES; i++) {
            auto f = make_frame(mb, ma, 0x8086, 60 + i % 1400, uint8_t(i));
            // The first two bytes after the header carry the frame's number, high byte first: 299
            // is stored as 1 and 43 and read back as 1 << 8 | 43. Length and filling follow from
            // the number too, so the receiver can rebuild the whole frame and compare.
            f[14] = uint8_t(i >> 8);
            f[15] = uint8_t(i);
            pd(0x60, PD_SEND_PKT, {0, 0, uint16_t(f.size()), 0}, f);
        }
    });
    // Meanwhile B's side keeps calling its driver: every call gets its own answer.
    uint32_t last_in = 0;
    bool calls_ok = true;
    for (int i = 0; i < 500; i++) {
        pd_call_out st;
        // The count of frames in can only grow. A reply that fails, has another size or shows a
        // smaller count is not the answer to this call.
        if (pd(0x61, PD_GET_STATISTICS, {0, hb, 0, 0}, {}, &st) != 0 || st.data_len != 28 ||
            pd_get32(st.data) < last_in) {
            calls_ok = false;
            break;
        }
        last_in = pd_get32(st.data);
    }
    sender.join();
    EXPECT_TRUE(calls_ok);
    // The segment may lose a frame to a full queue, as a wire may; it never reorders one.
    int got_count = 0, last = -1;
    bool in_order = true, intact = true;
    std::vector<uint8_t> got;
    while (next_frame(1, got, got_count < FRAMES ? 500 : 0)) {
        int n = got[14] << 8 | got[15];
        // Less or equal catches a frame that comes twice as well as one that comes late. Gaps
        // pass, since frames may be lost.
        if (n <= last) in_order = false;
        auto want = make_frame(mb, ma, 0x8086, 60 + n % 1400, uint8_t(n));
        want[14] = got[14];
        want[15] = got[15];
        if (got != want) intact = false;
        last = n;
        got_count++;
        if (got_count == FRAMES) break;
    }
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(intact);
    EXPECT_GT(got_count, 0);
}

// Numbers (bytes 14, 15) of the frames handed to `numbered`, in the order they came.
std::mutex numbers_mu;
// Shared by the receiver and the test's threads, so it is read and written under numbers_mu. Tests
// clear it before they register numbered, when no receiver can be writing.
std::vector<int> numbers;
uint8_t numbered_area[1600];
// Called twice for a frame: with ax 0 it returns room for cx bytes, or null to refuse a frame that
// is too long; then it is called with ds_si at the filled buffer. The one buffer is used again for
// the next frame, so the number is copied out here.
uint8_t* numbered(uint16_t ax, uint16_t, uint16_t cx, uint8_t* ds_si) {
    if (ax == 0) return cx <= sizeof numbered_area ? numbered_area : nullptr;
    {
        std::lock_guard g(numbers_mu);
        numbers.push_back(ds_si[14] << 8 | ds_si[15]);
    }
    // Raised after the lock is released and the number stored, so a thread that wakes finds the
    // new entry and can take the lock.
    attention_set();
    return nullptr;
}

std::size_t numbers_seen() {
    std::lock_guard g(numbers_mu);
    return numbers.size();
}

// A's program sends `count` numbered frames to B's station.
std::thread numbered_sender(uint16_t ha, const std::vector<uint8_t>& from,
                            const std::vector<uint8_t>& to, int count) {
    // Captures by value, because the thread goes on after this function has returned and its
    // parameters are gone.
    return std::thread([=] {
        for (int i = 0; i < count; i++) {
            auto f = make_frame(to, from, 0x8086, 60 + i % 1400, uint8_t(i));
            f[14] = uint8_t(i >> 8);
            f[15] = uint8_t(i);
            pd(0x60, PD_SEND_PKT, {0, ha, uint16_t(f.size()), 0}, f);
        }
    });
}

TEST_F(Segment, FramesSentBeforeAReplyAreHandedOnBeforeTheCallReturns) {
    child a, b;
    start(a, "0x60");
    start(b, "0x61");
    numbers.clear();
    uint16_t ha, hb;
    ASSERT_EQ(pd_access(0x60, SERVICE, keeper(0), ha), 0);
    ASSERT_EQ(pd_access(0x61, SERVICE, numbered, hb), 0);
    auto ma = pd_address(0x60, ha), mb = pd_address(0x61, hb);
    std::thread sender = numbered_sender(ha, ma, mb, 1000);
    // The driver counts a frame in before it sends it on, and answers in order after it.
    bool enough = true;
    for (int i = 0; i < 500; i++) {
        pd_call_out st;
        ASSERT_EQ(pd(0x61, PD_GET_STATISTICS, {0, hb, 0, 0}, {}, &st), 0);
        ASSERT_EQ(st.data_len, 28);
        // If B has counted 40 frames in and lost none, at least 40 numbers must be recorded by the
        // time the call returns. More is fine, as frames may have come since the count was taken;
        // fewer means that the reply overtook a frame.
        std::size_t handed_on = pd_get32(st.data) - pd_get32(st.data + 24);  // in - lost
        if (numbers_seen() < handed_on) enough = false;
    }
    sender.join();
    // Frames come between calls only while the program waits.
    for (int i = 0; i < 300 && numbers_seen() == 0; i++) sleep_wait(10);
    EXPECT_TRUE(enough);
    EXPECT_GT(numbers_seen(), 0u);
}

TEST_F(Segment, FramesTakenWhileTheMainThreadWaitsStayInOrder) {
    child a, b;
    start(a, "0x60");
    start(b, "0x61");
    numbers.clear();
    uint16_t ha, hb;
    ASSERT_EQ(pd_access(0x60, SERVICE, keeper(0), ha), 0);
    ASSERT_EQ(pd_access(0x61, SERVICE, numbered, hb), 0);
    auto ma = pd_address(0x60, ha), mb = pd_address(0x61, hb);
    constexpr int FRAMES = 2000;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        // The outer thread joins the inner one before it sets sent, so the flag means that the
        // last send call has returned.
        numbered_sender(ha, ma, mb, FRAMES).join();
        sent = true;
    });
    // As the server's main loop does: sleep in sleep_wait until a frame raises attention;
    // done when all came, or nothing more came for half a second after the last was sent.
    using clock = std::chrono::steady_clock;
    auto end = clock::now() + std::chrono::seconds(20);
    auto progress = clock::now();
    std::size_t seen = 0;
    while (seen < std::size_t(FRAMES) && clock::now() < end) {
        sleep_wait(100);
        // Cleared before the count is read: a frame that comes in between raises it again and cuts
        // the next wait short.
        attention = 0;
        if (numbers_seen() != seen) {
            seen = numbers_seen();
            progress = clock::now();
        } else if (sent && clock::now() - progress > std::chrono::milliseconds(500)) {
            break;
        }
    }
    sender.join();
    std::lock_guard g(numbers_mu);
    EXPECT_GT(numbers.size(), std::size_t(FRAMES / 2));
    // is_sorted lets equal neighbours pass and adjacent_find rules them out; together they demand
    // strictly rising numbers, so no frame came late or twice.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
}

TEST_F(Segment, ADriverThatHangsIsGivenUpAfterABoundedWait) {
    child a;
    start(a, "0x60");
    EXPECT_EQ(pd(0x60, PD_DRIVER_INFO, {0xFF, 0, 0, 0}, {}), 0);
    // A stopped process keeps its sockets open, so no closed connection tells the caller; a time
    // limit must end the call.
    kill(a.pid, SIGSTOP);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pd(0x60, PD_DRIVER_INFO, {0xFF, 0, 0, 0}, {}), 15);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(10));
    kill(a.pid, SIGCONT);
    // The late answer is not taken for the next call's.
    pd_call_out o;
    // The driver, running again, may still answer the call that was given up. That answer would
    // report success, while this call with the unknown handle 77 must get 1, so a mix-up would
    // show.
    ASSERT_EQ(pd(0x60, PD_GET_ADDRESS, {0, 77, 6, 0}, {}, &o), 1);
    EXPECT_EQ(pd(0x60, PD_DRIVER_INFO, {0xFF, 0, 0, 0}, {}), 0);
}

}  // namespace

namespace {

TEST_F(Segment, AnotherUserCannotReachTheDriver) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: to run a program as another user";
    child a;
    start(a, "0x60");
    std::string path = dir.path + "/0x60";
    // Opened up after the start, so that only the driver's own check stands in the way.
    ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    pid_t p = fork();
    if (p == 0) {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        raw_conn c(path);
        // _exit leaves at once, so the forked copy runs neither the fixture's clean-up nor the
        // rest of the tests. Status 0 means kept out, 1 let in, 2 that the user could not be
        // changed.
        _exit(c.ok ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_TRUE(eventually(
        [&] { return a.errors().find("refused a program of user 65534") != std::string::npos; },
        2000))
        << a.errors();
    // Refusing the stranger must not disturb the driver's service to its own user.
    EXPECT_EQ(pd(0x60, PD_DRIVER_INFO, {0xFF, 0, 0, 0}, {}), 0);
}

}  // namespace
