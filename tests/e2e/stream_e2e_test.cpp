// pktdrv --stream: the hub that emulated stations connect to, with the server behind the
// driver, lanctl as one station and bare test peers as others.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "e2e_support.h"
#include "proto/frame.h"
#include "stream_peer.h"

using namespace e2e;

namespace {

const uint8_t BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t DRIVER[6] = {0x02, 0, 0, 0, 0x01, 0x01};
const char* const DRIVER_TEXT = "02:00:00:00:01:01";
const uint8_t PEER_A[6] = {0x02, 0, 0, 0, 0, 0xa1};
const uint8_t PEER_B[6] = {0x02, 0, 0, 0, 0, 0xb2};
constexpr uint16_t OTHER_TYPE = 0x88B5;  // local experimental: the server ignores it

std::vector<uint8_t> query_frame(const uint8_t* from, const uint8_t* to) {
    std::vector<uint8_t> f(FRAME_MIN, 0);
    set_frame_dest(f.data(), to);
    set_frame_src(f.data(), from);
    set_frame_type(f.data(), FRAME_TYPE);
    set_frame_cmd(f.data(), QUERY);
    set_frame_seq(f.data(), 7);
    set_frame_len(f.data(), 3);
    std::memcpy(frame_data(f.data()), "HP", 3);
    return f;
}

auto from_to(const uint8_t* src, const uint8_t* dst, uint16_t type) {
    return [=](const uint8_t* f, std::size_t n) {
        return n >= 14 && std::memcmp(f + 6, src, 6) == 0 && std::memcmp(f, dst, 6) == 0 &&
               (f[12] << 8 | f[13]) == type;
    };
}

bool log_has(const world& w, const std::string& text) {
    return wait_until(
        [&] { return read_file(w.dir() / "pktdrv.err").find(text) != std::string::npos; });
}

struct hub_world : world {
    fs::path sock;
    explicit hub_world(const std::string& tag) : world(tag), sock(dir() / "hub.sock") {
        attach = {"--stream", sock.string()};
    }
    std::vector<std::string> args(const std::vector<std::string>& more) const {
        std::vector<std::string> a{"--stream", sock.string(), "--address", DRIVER_TEXT};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // The vector's socket comes before the hub's: wait for both.
    bool start(const std::vector<std::string>& more = {}) {
        return start_driver(args(more)) && wait_until([&] {
                   return fs::exists(fs::symlink_status(sock)) || !driver.running();
               }) &&
               driver.running();
    }
    // A driver that must refuse to start: its exit status.
    int refused(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> all{pktdrv_bin(), "--foreground"};
        for (auto& a : args(more)) all.push_back(a);
        return run(all, options("pktdrv"));
    }
};

TEST(StreamHub, PrintsWholeAndCarriesFramesBetweenStations) {
    hub_world w("stream");
    ASSERT_TRUE(w.start()) << read_file(w.dir() / "pktdrv.err");
    struct stat st {};
    ASSERT_EQ(lstat(w.sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the socket is for this user only";
    ASSERT_TRUE(w.start_server({"--lpt1", w.out("lpt1").string(), "hp"}))
        << read_file(w.dir() / "server.err");

    stream_peer a(w.sock.string()), b(w.sock.string());
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);

    // A print from lanctl, a station beside the two peers, arrives byte for byte.
    const std::size_t n = 300 * 1024;
    fs::path job = w.dir() / "job";
    write_file(job, random_bytes(n, 14));
    EXPECT_EQ(w.lanctl_run({"--address", "02:00:00:00:00:c3", "print", "--port", "1", job.string()},
                           "lanctl"),
              0)
        << read_file(w.dir() / "lanctl.err");
    EXPECT_TRUE(wait_until([&] { return read_file(w.out("lpt1")).size() >= n; }));
    EXPECT_TRUE(read_file(w.out("lpt1")) == read_file(job)) << "the job differs";

    // A broadcast from one peer reaches the other peer and the server, whose answer
    // (the driver's frame) goes to every connection, as on a hub.
    std::vector<uint8_t> q = query_frame(PEER_A, BROADCAST), got;
    ASSERT_TRUE(a.send_frame(q));
    ASSERT_TRUE(b.next(got, 3000, from_to(PEER_A, BROADCAST, FRAME_TYPE)));
    EXPECT_EQ(got, q) << "the hub passes frames unchanged";
    ASSERT_TRUE(a.next(got, 3000, from_to(DRIVER, PEER_A, FRAME_TYPE)))
        << "the server did not answer";
    EXPECT_EQ(frame_cmd(got.data()), 0) << "HP is on lpt1";
    std::vector<uint8_t> seen_by_b;
    EXPECT_TRUE(b.next(seen_by_b, 3000, from_to(DRIVER, PEER_A, FRAME_TYPE)));
    EXPECT_EQ(seen_by_b, got);

    // A broadcast of lanctl, a station of its own, reaches every peer.
    EXPECT_EQ(w.lanctl_run({"--address", "02:00:00:00:00:c3", "query", "HP"}, "query"), 0)
        << read_file(w.dir() / "query.err");
    const uint8_t LANCTL[6] = {0x02, 0, 0, 0, 0, 0xc3};
    EXPECT_TRUE(a.next(got, 3000, from_to(LANCTL, BROADCAST, FRAME_TYPE)));
    EXPECT_TRUE(b.next(got, 3000, from_to(LANCTL, BROADCAST, FRAME_TYPE)));

    // Unicast between the peers passes as well; the peers' frames of another type are
    // nobody's business but theirs.
    std::vector<uint8_t> u = ether_frame(PEER_B, PEER_A, OTHER_TYPE, "hello b");
    ASSERT_TRUE(a.send_frame(u));
    ASSERT_TRUE(b.next(got, 3000, from_to(PEER_A, PEER_B, OTHER_TYPE)));
    EXPECT_EQ(got, u);

    w.server.signal(SIGTERM);
    w.server.wait();
    w.driver.signal(SIGTERM);
    EXPECT_EQ(w.driver.wait(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.sock))) << "the socket file stays behind";
}

TEST(StreamHub, DropsABadLengthAndAStalledReaderAndServesTheRest) {
    hub_world w("stream-drop");
    ASSERT_TRUE(w.start()) << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server({"--lpt1", w.out("lpt1").string(), "hp"}))
        << read_file(w.dir() / "server.err");
    stream_peer bad(w.sock.string()), stalled(w.sock.string()), a(w.sock.string());
    ASSERT_GE(bad.fd, 0);
    ASSERT_GE(stalled.fd, 0);
    ASSERT_GE(a.fd, 0);

    const uint8_t huge[4] = {0x00, 0x01, 0x11, 0x70};  // 70000 bytes
    ASSERT_TRUE(bad.write_all(huge, sizeof huge));
    EXPECT_TRUE(bad.closed_by_hub(5000));
    EXPECT_TRUE(log_has(w, "announced a frame of 70000 bytes"))
        << read_file(w.dir() / "pktdrv.err");

    // `stalled` never reads: a few MB of broadcasts fill its queue for good.
    std::vector<uint8_t> big = ether_frame(BROADCAST, PEER_A, OTHER_TYPE, std::string(1500, 'x'));
    for (int i = 0; i < 3000; i++) ASSERT_TRUE(a.send_frame(big));
    EXPECT_TRUE(log_has(w, "stopped reading")) << read_file(w.dir() / "pktdrv.err");
    EXPECT_TRUE(stalled.closed_by_hub(5000));

    // The others go on: the peer is still heard and answered, and a print goes through.
    std::vector<uint8_t> got;
    ASSERT_TRUE(a.send_frame(query_frame(PEER_A, DRIVER)));
    EXPECT_TRUE(a.next(got, 3000, from_to(DRIVER, PEER_A, FRAME_TYPE)));
    fs::path job = w.dir() / "job";
    write_file(job, random_bytes(100 * 1024, 15));
    EXPECT_EQ(w.lanctl_run({"print", "--port", "1", job.string()}, "lanctl"), 0)
        << read_file(w.dir() / "lanctl.err");
    EXPECT_TRUE(wait_until([&] { return read_file(w.out("lpt1")) == read_file(job); }));
    w.server.signal(SIGTERM);
    w.server.wait();
}

// What may stand at the socket's path before the driver starts.
TEST(StreamHub, ReplacesOnlyAStaleSocket) {
    struct case_t {
        const char* what;
        bool starts;
        const char* message;
    };
    for (const case_t c : {case_t{"nothing", true, ""}, case_t{"stale socket", true, ""},
                           case_t{"plain file", false, "is not a socket (left alone)"},
                           case_t{"live hub", false, "another program listens there"}}) {
        SCOPED_TRACE(c.what);
        hub_world w("stream-path");
        hub_world other("stream-other");
        std::string what = c.what;
        if (what == "stale socket") {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::strncpy(sa.sun_path, w.sock.c_str(), sizeof sa.sun_path - 1);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            close(fd);  // the file stays, nobody listens
        } else if (what == "plain file") {
            write_file(w.sock, "a user's file\n");
        } else if (what == "live hub") {
            other.sock = w.sock;
            ASSERT_TRUE(other.start()) << read_file(other.dir() / "pktdrv.err");
        }
        if (c.starts) {
            EXPECT_TRUE(w.start()) << read_file(w.dir() / "pktdrv.err");
            struct stat st {};
            EXPECT_EQ(lstat(w.sock.c_str(), &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            w.driver.signal(SIGTERM);
            EXPECT_EQ(w.driver.wait(), 0);
            EXPECT_FALSE(fs::exists(fs::symlink_status(w.sock)));
            continue;
        }
        EXPECT_EQ(w.refused(), 1);
        EXPECT_NE(read_file(w.dir() / "pktdrv.err").find(c.message), std::string::npos)
            << read_file(w.dir() / "pktdrv.err");
        if (what == "plain file") {
            EXPECT_EQ(read_file(w.sock), "a user's file\n");
        }
        if (what == "live hub") {
            EXPECT_TRUE(other.driver.running());
            EXPECT_TRUE(fs::exists(fs::symlink_status(w.sock))) << "the live hub's socket went";
        }
    }
}

TEST(StreamHub, GroupMayConnect) {
    // Another group than the driver's own where it may give one away (as root).
    group* g = geteuid() == 0 ? getgrnam("nogroup") : nullptr;
    if (!g) g = getgrgid(getegid());
    ASSERT_NE(g, nullptr);
    gid_t gid = g->gr_gid;
    hub_world w("stream-group");
    ASSERT_TRUE(w.start({"--group", g->gr_name})) << read_file(w.dir() / "pktdrv.err");
    // The socket file appears when it is bound, 0600 and the driver's own, and gets the
    // group's mode and owner a moment later, before the driver listens.
    struct stat st {};
    EXPECT_TRUE(wait_until([&] {
        return lstat(w.sock.c_str(), &st) == 0 && (st.st_mode & 0777) == 0660 && st.st_gid == gid;
    })) << "mode " << std::oct << (st.st_mode & 0777) << std::dec << ", group " << st.st_gid;
    hub_world none("stream-nogroup");
    EXPECT_EQ(none.refused({"--group", "no-such-group-tv"}), 1);
    EXPECT_NE(read_file(none.dir() / "pktdrv.err").find("no such group"), std::string::npos)
        << read_file(none.dir() / "pktdrv.err");
    EXPECT_FALSE(fs::exists(fs::symlink_status(none.sock)));
}

}  // namespace
