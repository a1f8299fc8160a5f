// The lanctl program as users and scripts run it: a virtual segment of its own in a
// temporary driver directory, scripted servers on it, exit statuses and output read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "attach/raw_socket.h"
#include "attach/segment.h"
#include "client/attachment_link.h"
#include "fake_segment.h"
#include "proto/station_address.h"

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// The outcome of one child process. A normal exit gives its own status, 0 to 255. A death by
// signal gives 1000 plus the signal number, so a kill by SIGKILL (9) reads 1009 and cannot be
// taken for an exit status. It stays at -1 when no pipe could be made and nothing was run.
struct run_result {
    int status = -1;
    std::string out, err;
};

// How run_lanctl sets up the child. The defaults give an empty standard input, no signal, the
// caller's own user and network namespace, and the built lanctl. The backend tests only replace
// the program and reuse the rest.
struct run_how {
    std::string input = "/dev/null";  // standard input from this path
    int signal_on_output = 0;         // sent once when the first output arrives
    // The same number is used as the group id, so it has to be valid for both.
    uid_t uid = 0;                    // run as this user when not 0
    std::string netns;                // run inside this network namespace
    std::string program = LANCTL_PATH;
    std::vector<std::pair<std::string, std::string>> env;  // set in lanctl's environment
};

// A copy of lanctl that every user may run: the build tree may lie under a directory
// that others cannot enter (a clone under /root or mktemp -d). "" when none can be made.
char stage_dir[] = "/tmp/lanctl-stage-XXXXXX";

// The copy is made on the first call and its path kept for later ones; a failure is kept too, as
// an empty string, and the callers then skip their test.
std::string staged_lanctl() {
    static std::string path = [] {
        // The template is filled in place, so after this call stage_dir holds the real name. The
        // exit handler reads it from there. It is registered before the copy, so a directory whose
        // copy failed is removed as well.
        if (!mkdtemp(stage_dir)) return std::string();
        // Outlives the static strings, which are gone when exit handlers run.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(stage_dir, ignored);
        });
        std::string p = std::string(stage_dir) + "/lanctl";
        std::error_code ec;
        fs::copy_file(LANCTL_PATH, p, ec);
        // mkdtemp makes the directory for its owner alone. Another user needs search permission on
        // it as well as execute permission on the copy, hence both changes of mode.
        if (ec || chmod(stage_dir, 0755) != 0 || chmod(p.c_str(), 0755) != 0) return std::string();
        return p;
    }();
    return path;
}

// Enters network namespace `name` (from `ip netns add`) on the calling thread.
bool enter_netns(const std::string& name) {
    int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // CLONE_NEWNET makes the call fail if the file is some other kind of namespace. The descriptor
    // can be closed straight after, because the thread itself now belongs to the namespace.
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// Runs lanctl with `args` for at most 20 s.
run_result run_lanctl(const std::vector<std::string>& args, const run_how& how = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        // The order matters: entering a namespace needs privilege, so it comes before the change
        // of user, and the group is changed before the user because an unprivileged process could
        // no longer do it. The exit codes 125, 126 and 127 tell a failed namespace, a failed
        // change of user and a failed exec apart.
        if (!how.netns.empty() && !enter_netns(how.netns)) _exit(125);
        if (how.uid && (setgid(how.uid) != 0 || setuid(how.uid) != 0)) _exit(126);
        // This runs in the child, so the test process keeps its own environment and the next run
        // does not inherit these values. A variable that is already set is replaced.
        for (const auto& [name, value] : how.env) setenv(name.c_str(), value.c_str(), 1);
        int in = open(how.input.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char*> argv{const_cast<char*>(how.program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(how.program.c_str(), argv.data());
        _exit(127);
    }
    // The parent must give up its copies of the write ends, or the reads below would never report
    // end of file after the child has exited.
    close(out[1]);
    close(err[1]);
    run_result r;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both pipes are read as data comes in. Reading one to its end first could block the child for
    // good once it had filled the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_pipes = 2;
    bool signalled = false;
    while (open_pipes > 0 && std::chrono::steady_clock::now() < until) {
        // A timeout or an interrupted poll just goes round again. The 100 ms limit makes the loop
        // look at the 20 s deadline even when the child is silent.
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i ? r.err : r.out).append(buf, static_cast<std::size_t>(n));
                // Output on either stream counts as the first. Waiting for it means the program is
                // already at work when the signal arrives, and the flag keeps later output from
                // sending another.
                if (how.signal_on_output && !signalled) {
                    signalled = true;
                    kill(pid, how.signal_on_output);
                }
            } else {
                // poll skips a negative descriptor, so a finished pipe no longer wakes the loop
                // while the other is still open. out[0] and err[0] keep the real numbers for the
                // closes below.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    if (open_pipes > 0) kill(pid, SIGKILL);  // a hang is a failure, not a stuck suite
    close(out[0]);
    close(err[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
    return r;
}

const station_addr SERVER_A = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
const station_addr SERVER_B = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x02};

// A server that carries HP on lpt2 (or `name`), ACKs print data and records it.
responder::script_fn small_server(std::string name) {
    // Commands 0 to 2 are print data for lpt1 to lpt3, so a job for port 2 arrives as command 1. A
    // command with no branch here gets no reply, which the client sees as silence.
    return [name](responder& r, const frame_bytes& f) {
        uint8_t cmd = frame_cmd(f.data());
        if (cmd <= 2) {
            r.reply(f, ACK, ACK_SEND_LEN);
        } else if (cmd == QUERY) {
            std::vector<uint8_t> p(QUERY_PAYLOAD_LEN, 0);
            // The payload starts with three names of 10 bytes each, padded with spaces. The given
            // name goes to offset 10, the second place, which makes it lpt2; the others get "---",
            // the mark of a port without a name. The name must fit in its 10 bytes.
            std::memset(p.data(), ' ', 30);
            std::memcpy(p.data(), "---", 3);
            std::memcpy(p.data() + 10, name.data(), name.size());
            std::memcpy(p.data() + 20, "---", 3);
            put_le16(p.data() + 43, 60);
            // The name asked for ends at its zero byte and is compared exactly, case included.
            // Tests that ask for "hp" are therefore answered only because the client puts names in
            // upper case before it sends them. The reply's command 1 is lpt2, counted from 0.
            std::string asked(reinterpret_cast<const char*>(f.data() + FRAME_HEADER));
            r.reply(f, asked == name ? 1 : NOT_FOUND, QUERY_SEND_LEN, p.data(), QUERY_PAYLOAD_LEN);
        } else if (cmd == SCREEN_REQUEST || (cmd >= CANCEL && cmd <= CANCEL + 2)) {
            std::vector<uint8_t> cells(SCREEN_PAYLOAD_LEN, ' ');
            cells[0] = 0xC9;
            cells[1120] = 0;
            r.reply(f, SCREEN_REPLY, SCREEN_SEND_LEN, cells.data(), SCREEN_PAYLOAD_LEN);
        }
    };
}

// What the server was given to print, repeats skipped; and whether the job was ended.
std::string printed(const std::vector<frame_bytes>& frames, bool* ended) {
    std::string out;
    *ended = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const uint8_t* f = frames[i].data();
        if (frame_cmd(f) > 2) continue;
        // A repeat is a print frame with the same sequence number as the entry just before it.
        // Sequence numbers 5, 5, 6 add the data of the first and the third. Only neighbours are
        // compared, so where other commands may fall between two copies the caller filters them
        // out first, as printed_by does.
        if (i > 0 && frame_cmd(frames[i - 1].data()) <= 2 &&
            frame_seq(frames[i - 1].data()) == frame_seq(f))
            continue;
        // The flag is set again by each frame that counts, so at the end it tells whether the last
        // one was the empty frame that closes a job. Data after an empty frame clears it, and the
        // data of several jobs is joined into one string.
        out.append(reinterpret_cast<const char*>(f + FRAME_HEADER), frame_len(f));
        *ended = frame_len(f) == 0;
    }
    return out;
}

// Gives each test its own driver directory, named after the process and the test so that parallel
// runs do not meet. PKTDRV_DIR points both the servers opened in this process and the programs
// started from it to that directory, which is how they come to share one segment.
class Lanctl : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("lanctl-test-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a directory of the same name may be left from a run
        // that was broken off.
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);  // the driver directory must be private
        setenv("PKTDRV_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        // Destroying the responders first joins their threads and closes their links, so nothing
        // is still using the segment when its directory goes.
        servers.clear();
        fs::remove_all(dir);
    }

    // Joins a scripted server to the segment under the given address. The fixture owns it, and the
    // pointer stays good until TearDown, even as more servers are added, since the vector holds
    // pointers. On failure the test is marked failed and the result is null, so callers assert on
    // it before going on.
    responder* server(station_addr a, responder::script_fn script) {
        std::string err;
        auto att = open_segment(segment, &a, err);
        if (!att) {
            ADD_FAILURE() << err;
            return nullptr;
        }
        servers.push_back(
            std::make_unique<responder>(make_attachment_link(std::move(att)), std::move(script)));
        return servers.back().get();
    }

    // On the test's segment unless `rest` names an attachment of its own.
    std::vector<std::string> args(std::vector<std::string> rest) {
        // The added options go in front, because global options stand before the command word.
        // {"query", "HP"} becomes --timeout 0.6 --segment lab query HP, while {"--vector", "0x7e",
        // "screen"} only gains the timeout. The short timeout keeps the tests in which nobody
        // answers quick.
        std::vector<std::string> a = {"--timeout", "0.6"};
        bool attached = false;
        for (const auto& w : rest)
            attached |= w == "--segment" || w == "--interface" || w == "--vector";
        if (!attached) a.insert(a.end(), {"--segment", segment});
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }

    std::string write_file(const std::string& name, const std::string& content) {
        std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    fs::path dir;
    std::string segment = "lab";
    std::vector<std::unique_ptr<responder>> servers;
};

std::string job_text(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + "\r\n";
    s.resize(n);
    return s;
}

TEST_F(Lanctl, PrintsFilesInOrderAsOneJob) {
    responder* a = server(SERVER_A, small_server("HP"));
    ASSERT_TRUE(a);
    std::string one = job_text(4000), two = job_text(1700);
    auto r = run_lanctl(args({"--server", "02:00:00:00:0a:01", "print", "--port", "2",
                              write_file("one", one), write_file("two", two)}));
    EXPECT_EQ(r.status, 0) << r.err;
    bool ended;
    auto frames = a->received();
    // Comparing with the two texts joined checks the order of the files and that nothing was put
    // between them.
    EXPECT_EQ(printed(frames, &ended), one + two);
    EXPECT_TRUE(ended) << "no frame without data at the end";
    for (const auto& f : frames) {
        if (frame_cmd(f.data()) <= 2) {
            EXPECT_EQ(frame_cmd(f.data()), 1);
        }
    }
}

TEST_F(Lanctl, APrintThatKnowsItsServerAndPortAsksNoQuery) {
    responder* a = server(SERVER_A, small_server("HP"));
    ASSERT_TRUE(a);
    std::string data = job_text(2500);
    auto r = run_lanctl(
        args({"--server", "02:00:00:00:0a:01", "print", "--port", "2", write_file("j", data)}));
    EXPECT_EQ(r.status, 0) << r.err;
    bool ended;
    auto frames = a->received();
    EXPECT_EQ(printed(frames, &ended), data);
    EXPECT_TRUE(ended);
    // With server and port both given there is nothing to look up. A query would only add a round
    // trip, so none may be among the frames received.
    for (const auto& f : frames) EXPECT_NE(frame_cmd(f.data()), QUERY);
}

// This station's own earlier job, broken off, still holds the port under another
// sequence number: the server does not answer the new job's frames until the old
// reservation ends. Without a query first, the silence is what asks whether so.
TEST_F(Lanctl, SilenceAsksWhetherItsOldJobHoldsThePort) {
    // The script writes this on the responder's thread and the test reads it at the end, so both
    // take the mutex.
    struct held_port {
        std::mutex m;
        std::optional<std::chrono::steady_clock::time_point> first;
        std::string printed;
        bool asked = false;
    } port;
    responder* a = server(SERVER_A, [&port](responder& r, const frame_bytes& f) {
        const uint8_t* p = f.data();
        std::lock_guard<std::mutex> l(port.m);
        if (frame_cmd(p) == QUERY) {
            port.asked = true;
            std::vector<uint8_t> q(QUERY_PAYLOAD_LEN, 0);
            std::memset(q.data(), ' ', 30);
            // The reservations are two-byte values from offset 37, one for each port. lpt2 is the
            // second, so its value lies at 39.
            put_le16(q.data() + 37 + 2, 1);  // lpt2 reserved
            return r.reply(f, NOT_FOUND, QUERY_SEND_LEN, q.data(), QUERY_PAYLOAD_LEN);
        }
        if (frame_cmd(p) > 2) return;
        auto now = std::chrono::steady_clock::now();
        if (!port.first) port.first = now;
        // The silence is counted from the first print frame, not from the start of the test. At
        // 1.5 s it outlasts the 0.6 timeout that args() passes, so the client has to get over at
        // least one wait without an answer before it is served.
        if (now - *port.first < std::chrono::milliseconds(1500)) return;  // the old reservation
        // Repeats are not skipped here, so the comparison at the end also fails if a frame that
        // was acknowledged is sent again.
        port.printed.append(reinterpret_cast<const char*>(p + FRAME_HEADER), frame_len(p));
        r.reply(f, ACK, ACK_SEND_LEN);
    });
    ASSERT_TRUE(a);
    std::string data = job_text(1800);
    auto r = run_lanctl(
        args({"--server", "02:00:00:00:0a:01", "print", "--port", "2", write_file("j", data)}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("an earlier job of this station still holds lpt2"), std::string::npos)
        << r.err;
    std::lock_guard<std::mutex> l(port.m);
    EXPECT_TRUE(port.asked);
    EXPECT_EQ(port.printed, data);
}

TEST_F(Lanctl, PrintsStandardInputToTheNamedPrinter) {
    responder* a = server(SERVER_A, small_server("HP"));
    ASSERT_TRUE(a);
    std::string data = job_text(3000);
    run_how how;
    how.input = write_file("in", data);
    // No server or port is given, so the name has to be found by a query first. The message
    // checked below shows what that lookup settled on.
    auto r = run_lanctl(args({"print", "--printer", "hp", "-"}), how);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("printing on lpt2 of 02:00:00:00:0a:01"), std::string::npos) << r.err;
    bool ended;
    EXPECT_EQ(printed(a->received(), &ended), data);
    EXPECT_TRUE(ended);
}

TEST_F(Lanctl, QueryFindsThePrinterAmongServers) {
    ASSERT_TRUE(server(SERVER_A, small_server("HP")));
    ASSERT_TRUE(server(SERVER_B, small_server("EPSON")));
    auto r = run_lanctl(args({"query", "epson"}));
    // One server having the printer is enough for status 0, although the other one answers that it
    // does not.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("server 02:00:00:00:0a:02: EPSON is on lpt2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("server 02:00:00:00:0a:01: EPSON not found"), std::string::npos) << r.out;
    auto j = run_lanctl(args({"query", "--json", "EPSON"}));
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.out.front(), '[');
    EXPECT_NE(j.out.find("\"found\": true"), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"found\": false"), std::string::npos) << j.out;
}

TEST_F(Lanctl, ScreenAndCancelShowTheCopy) {
    ASSERT_TRUE(server(SERVER_A, small_server("HP")));
    for (auto cmd : {std::vector<std::string>{"screen"}, {"cancel", "3"}}) {
        auto r = run_lanctl(args(cmd));
        // The cancel finds nothing of this station's on lpt3, and says so.
        EXPECT_EQ(r.status, cmd[0] == "cancel" ? 9 : 0) << r.err;
        // The first cell of the scripted screen is the byte 0xC9, a double-line corner in the PC
        // character set. Finding U+2554 right after the server's line shows that cells are
        // translated to UTF-8 and not passed through as they are.
        EXPECT_NE(r.out.find("server 02:00:00:00:0a:01:\n\u2554"), std::string::npos) << r.out;
    }
}

TEST_F(Lanctl, FaultsEndWithOneLineAndTheirStatus) {
    ASSERT_TRUE(server(SERVER_A, small_server("HP")));
    ASSERT_TRUE(server(SERVER_B, small_server("HP")));
    std::string file = write_file("f", "x");
    struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"print", "--port", "1", (dir / "missing").string()}, 3, "No such file"},
        {{"print", "--port", "1", dir.string()}, 3, "Is a directory"},
        {{"print", "--printer", "NOPE", file}, 1, "printer NOPE not found"},
        {{"print", "--printer", "HP", file}, 2, "choose one with --server"},
        {{"print", "--port", "1", file}, 2, "choose one with --server"},
        {{"--server", "02:00:00:00:0a", "screen"}, 2, "malformed address"},
        {{"--server", "02:00:00:00:0a:09", "screen"}, 5, "no answer from 02:00:00:00:0a:09"},
        {{"--segment", "nosuch", "query", "HP"}, 4, "no segment nosuch"},
        {{"--interface", "nosuchif0", "screen"}, 4, "nosuchif0"},
        {{"--vector", "0x7e", "screen"}, 4, "no packet driver at vector 0x7E"},
        {{"frobnicate"}, 2, "unknown command"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        auto r = run_lanctl(args(c.args));
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << line << "\n" << r.err;
        // A match at position 0 means that the program's name is the very start of the error
        // output, with nothing printed ahead of it.
        EXPECT_EQ(r.err.rfind("lanctl: ", 0), 0u) << line << "\n" << r.err;
    }
    // Asking for a segment must not bring it into being, or a second try with the same wrong name
    // would find one and fail in another way.
    EXPECT_FALSE(fs::exists(dir / "segment-nosuch")) << "a misspelled segment was created";
}

// A segment that is not there is most often one of another driver directory: the error
// says where it looked, and that PKTDRV_DIR chooses the directory.
TEST_F(Lanctl, AMissingSegmentSaysWhereItLookedAndHowToChoose) {
    std::string xdg = (dir / "xdg").string();
    // The default directory depends on the user, so the expected text has to follow whoever runs
    // the tests.
    std::string by_default = geteuid() == 0 ? "/run/pktdrv" : xdg + "/pktdrv";
    struct {
        const char* what;
        bool set;
        std::string says;
    } const cases[] = {
        {"PKTDRV_DIR set", true,
         "lanctl: no segment elsewhere7 in " + dir.string() +
             ", which PKTDRV_DIR names (no driver or station has joined it there)\n"},
        {"PKTDRV_DIR unset", false,
         "lanctl: no segment elsewhere7 in " + by_default +
             " (no driver or station has joined it there; set PKTDRV_DIR to the driver's "
             "directory)\n"},
    };
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.set) {
            setenv("PKTDRV_DIR", dir.c_str(), 1);
        } else {
            unsetenv("PKTDRV_DIR");
        }
        auto r = run_lanctl({"--segment", "elsewhere7", "screen"});
        EXPECT_EQ(r.status, 4);
        // The whole error output is compared, line end included, so any extra line or changed word
        // fails.
        EXPECT_EQ(r.err, c.says);
    }
    setenv("PKTDRV_DIR", dir.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(Lanctl, WatchEndsCleanlyOnInterrupt) {
    ASSERT_TRUE(server(SERVER_A, small_server("HP")));
    run_how how;
    how.signal_on_output = SIGINT;
    auto r = run_lanctl(args({"watch"}), how);
    // An interrupt is the normal way to leave watch, so the program has to catch it and exit with
    // 0. Had the signal killed it, the status here would be 1002.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("server 02:00:00:00:0a:01 at "), std::string::npos) << r.out;
}

TEST_F(Lanctl, RawSocketWithoutPrivilege) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: runs lanctl as an unprivileged user";
    run_how how;
    how.uid = 65534;  // nobody
    how.program = staged_lanctl();
    if (how.program.empty()) GTEST_SKIP() << "cannot stage lanctl where nobody may run it";
    // lo: the attachment never sends there, even where the socket is allowed.
    auto r = run_lanctl(args({"--interface", "lo", "screen"}), how);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
}

// Two network namespaces joined by a veth pair, removed again whatever happens.
class VethPair {
  public:
    // The process id keeps the names of two test runs apart. Linux allows 15 characters in an
    // interface name; with a process id of seven digits these have 11.
    VethPair() {
        std::string id = std::to_string(getpid());
        ns_a = "lanctl-" + id + "-a";
        ns_b = "lanctl-" + id + "-b";
        if_a = "lcv" + id + "a";
        if_b = "lcv" + id + "b";
        // The commands stop at the first that fails and leave ok false. The destructor still tries
        // to delete both namespaces and hides the complaint about one that was never made;
        // deleting a namespace takes its end of the pair with it.
        ok = sh("ip netns add " + ns_a) && sh("ip netns add " + ns_b) &&
             sh("ip link add " + if_a + " netns " + ns_a + " type veth peer name " + if_b +
                " netns " + ns_b) &&
             sh("ip -n " + ns_a + " link set " + if_a + " up") &&
             sh("ip -n " + ns_b + " link set " + if_b + " up");
    }
    ~VethPair() {
        sh("ip netns del " + ns_a + " 2>/dev/null");
        sh("ip netns del " + ns_b + " 2>/dev/null");
    }
    static bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

    bool ok = false;
    std::string ns_a, ns_b, if_a, if_b;
};

TEST_F(Lanctl, RawInterfaceOnAVethPair) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: creates network namespaces and a veth pair";
    VethPair veth;
    ASSERT_TRUE(veth.ok) << "ip netns / ip link failed";
    // The server's socket is opened inside namespace b and stays there.
    std::unique_ptr<attachment> att;
    std::string err;
    // Changing namespace affects only the calling thread, so a thread of its own does it and ends,
    // and the test process stays where it was. The join comes before att and err are read.
    std::thread([&] {
        if (enter_netns(veth.ns_b)) att = open_interface(veth.if_b, err);
    }).join();
    ASSERT_TRUE(att) << err;
    // The address has to be taken now, because the attachment is moved into the responder next.
    station_addr server_addr = att->address();
    servers.push_back(
        std::make_unique<responder>(make_attachment_link(std::move(att)), small_server("HP")));
    responder* a = servers.back().get();

    run_how how;
    how.netns = veth.ns_a;
    auto q = run_lanctl({"--interface", veth.if_a, "--timeout", "1", "query", "hp"}, how);
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_NE(q.out.find("server " + station_text(server_addr) + ": HP is on lpt2"),
              std::string::npos)
        << q.out;

    std::string data = job_text(5000);
    auto p =
        run_lanctl({"--interface", veth.if_a, "--address", "02:00:00:00:0c:09", "--server",
                    station_text(server_addr), "print", "--port", "2", write_file("job", data)},
                   how);
    EXPECT_EQ(p.status, 0) << p.err;
    bool ended;
    auto frames = a->received();
    std::vector<frame_bytes> print_frames;
    for (const auto& f : frames)
        if (frame_cmd(f.data()) <= 2) print_frames.push_back(f);
    EXPECT_EQ(printed(print_frames, &ended), data);
    EXPECT_TRUE(ended);
    ASSERT_FALSE(print_frames.empty());
    // The frames must bear the address given with --address, not that of the interface they left
    // by.
    EXPECT_EQ(station_text(station_addr_at(frame_src(print_frames[0].data()))),
              "02:00:00:00:0c:09");
}

// A server that keeps the sequence rules of print data: the station that holds a port
// must send in sequence, a repeat is acknowledged but not printed, a gap gets no reply.
// (Reservations never time out here.)
struct strict_port {
    // Guards everything below, which the responder's thread changes while the test reads it or
    // rewrites the client's kept number.
    std::mutex m;
    bool owned = false;
    station_addr owner{};
    uint32_t last_seq = 0;
    std::string printed;
    int gaps = 0;
};

responder::script_fn strict_server(strict_port* port) {
    // Whatever is not print data goes to the plain server, so queries are answered there without
    // touching the port's state.
    auto queries = small_server("HP");
    return [port, queries](responder& r, const frame_bytes& f) {
        const uint8_t* p = f.data();
        if (frame_cmd(p) > 2) return queries(r, f);
        std::lock_guard<std::mutex> l(port->m);
        station_addr src = station_addr_at(frame_src(p));
        uint32_t seq = frame_seq(p);
        std::string data(reinterpret_cast<const char*>(p + FRAME_HEADER), frame_len(p));
        // The first frame, or one from another station, takes the port over with whatever number
        // it bears. From then on numbers must follow: after 41, another 41 is acknowledged without
        // being printed, 42 is printed, and 43 is counted as a gap and left unanswered.
        if (!port->owned || src != port->owner) {
            port->owned = true;
            port->owner = src;
        } else if (seq == port->last_seq) {
            return r.reply(f, ACK, ACK_SEND_LEN);
        } else if (seq != port->last_seq + 1) {
            ++port->gaps;
            return;
        }
        port->last_seq = seq;
        port->printed += data;
        r.reply(f, ACK, ACK_SEND_LEN);
    };
}

TEST_F(Lanctl, NextJobFollowsOnInSequence) {
    strict_port port;
    ASSERT_TRUE(server(SERVER_A, strict_server(&port)));
    std::string one = job_text(5000), two = job_text(3000), three = job_text(2000);
    std::vector<std::string> cmd = {"--server", "02:00:00:00:0a:01", "print", "--port", "2"};
    auto with = [&](std::string file) {
        auto c = cmd;
        c.push_back(file);
        return args(c);
    };
    auto r1 = run_lanctl(with(write_file("one", one)));
    // This is a new process, yet the server still holds the port for the same station. The job can
    // follow on only if the first run left its last number somewhere the second can read it.
    auto r2 = run_lanctl(with(write_file("two", two)));
    EXPECT_EQ(r1.status, 0) << r1.err;
    EXPECT_EQ(r2.status, 0) << r2.err;
    {
        std::lock_guard<std::mutex> l(port.m);
        EXPECT_EQ(port.gaps, 0) << "the second job did not follow on";
        EXPECT_EQ(port.printed, one + two);
    }

    // A job broken off without a trace: the number kept is one behind the server's.
    fs::path kept;
    for (const auto& e : fs::directory_iterator(dir / "lanctl")) kept = e.path();
    ASSERT_FALSE(kept.empty());
    {
        std::lock_guard<std::mutex> l(port.m);
        // With the server at 9 the file now says 8. A job that simply went on with 9 would be
        // taken for a repeat: acknowledged, but its first frame never printed. The text compared
        // at the end shows whether that data was lost, which the exit status alone would not.
        std::ofstream(kept, std::ios::trunc) << port.last_seq - 1 << "\n";
    }
    auto r3 = run_lanctl(with(write_file("three", three)));
    EXPECT_EQ(r3.status, 0) << r3.err;
    std::lock_guard<std::mutex> l(port.m);
    EXPECT_EQ(port.printed, one + two + three) << "a frame was taken for a repeat";
}

// Starts pktdrv on the test's segment at vector 0x61; its pid.
pid_t start_driver(const std::string& segment, const fs::path& dir, const char* drop_rate) {
    pid_t drv = fork();
    if (drv == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // With --foreground the driver stays in this process, so the pid returned to the caller is
        // the one that stop_driver can signal and wait for.
        execl(PKTDRV_PATH, PKTDRV_PATH, "--segment", segment.c_str(), "--vector", "0x61",
              "--foreground", "--drop-rate", drop_rate, static_cast<char*>(nullptr));
        _exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The entry named after the vector appears when the driver can be reached, and starting a
    // client earlier would find no driver. After 5 s the pid is returned all the same, and the
    // client run that follows then reports the failure.
    while (!fs::exists(dir / "0x61") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return drv;
}

void stop_driver(pid_t drv) {
    kill(drv, SIGTERM);
    // Waiting reaps the child and makes sure that the driver is gone before the test goes on or
    // its directory is removed.
    waitpid(drv, nullptr, 0);
}

// Drops queries and other commands before calling printed(), which tells repeats only between
// neighbours. A query between two copies of a frame would otherwise make its data count twice.
std::string printed_by(responder* a, bool* ended) {
    std::vector<frame_bytes> print_frames;
    for (const auto& f : a->received())
        if (frame_cmd(f.data()) <= 2) print_frames.push_back(f);
    return printed(print_frames, ended);
}

TEST_F(Lanctl, ThroughARunningPacketDriver) {
    responder* a = server(SERVER_A, small_server("HP"));
    ASSERT_TRUE(a);
    pid_t drv = start_driver(segment, dir, "0");
    std::string data = job_text(4000);
    auto p = run_lanctl({"--vector", "0x61", "--timeout", "1", "print", "--printer", "HP",
                         write_file("job", data)});
    // The first lanctl gave the frame type back as it ended: the next one gets it.
    auto q = run_lanctl({"--vector", "0x61", "--timeout", "1", "query", "HP"});
    // The driver is stopped before anything is checked, so a failed check cannot leave it running.
    stop_driver(drv);

    EXPECT_EQ(p.status, 0) << p.err;
    bool ended;
    EXPECT_EQ(printed_by(a, &ended), data);
    EXPECT_TRUE(ended);
    EXPECT_EQ(q.status, 0) << q.err;
}

// A driver that this user may not reach is told as such, not as no driver at all.
TEST_F(Lanctl, VectorWithoutPermissionSaysSo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: runs lanctl as an unprivileged user";
    run_how how;
    how.uid = 65534;  // nobody: the driver's socket is root's, writable by root only
    how.program = staged_lanctl();
    if (how.program.empty()) GTEST_SKIP() << "cannot stage lanctl where nobody may run it";
    pid_t drv = start_driver(segment, dir, "0");
    auto r = run_lanctl({"--vector", "0x61", "screen"}, how);
    stop_driver(drv);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    // The two causes need different cures, so the message for a missing driver must not appear
    // here.
    EXPECT_EQ(r.err.find("no packet driver"), std::string::npos) << r.err;
}

// Control bytes of a segment name never reach the terminal raw.
TEST_F(Lanctl, ControlBytesOfASegmentNameAreEscaped) {
    // The second name is put together from two strings because a hexadecimal escape takes in every
    // hex digit that follows: written as one, the b would become part of the escape and the
    // control byte would be lost.
    for (std::string name : {std::string("lab\x1b[2J"), std::string("a/\x07") + "b"}) {
        auto r = run_lanctl({"--segment", name, "screen"});
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\\x"), std::string::npos) << r.err;
    }
}

TEST_F(Lanctl, LossyDriverLosesNoData) {
    responder* a = server(SERVER_A, small_server("HP"));
    ASSERT_TRUE(a);
    pid_t drv = start_driver(segment, dir, "0.05");  // of the frames each way
    // Even with full Ethernet frames of 1500 bytes this takes 40 of them, which gives the loss
    // rate something to act on. A lost frame has to be sent again; a lost acknowledgement makes
    // the server see the same frame twice, and printed_by then counts it once.
    std::string data = job_text(60000);
    auto p = run_lanctl({"--vector", "0x61", "--server", "02:00:00:00:0a:01", "print", "--port",
                         "2", write_file("job", data)});
    stop_driver(drv);
    EXPECT_EQ(p.status, 0) << p.err;
    bool ended;
    EXPECT_EQ(printed_by(a, &ended), data);
    EXPECT_TRUE(ended);
}

TEST_F(Lanctl, HelpListsTheExitStatuses) {
    auto r = run_lanctl({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Exit status"), std::string::npos);
    EXPECT_NE(r.out.find("print [--port 1|2|3 | --printer NAME] FILE..."), std::string::npos);
}

TEST_F(Lanctl, ShortHelpIsTheHelp) {
    auto h = run_lanctl({"-h"});
    auto help = run_lanctl({"--help"});
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(h.out, help.out);
    EXPECT_NE(h.out.find("-h, --help"), std::string::npos);
}

// Every command's answer with --json is one JSON document: an array with one object
// per server, or [] with the status when none answered.
TEST_F(Lanctl, JsonForEveryCommand) {
    ASSERT_TRUE(server(SERVER_A, small_server("HP")));
    std::string file = write_file("f", job_text(900));
    struct {
        std::vector<std::string> args;
        const char* field;  // one the object has
    } cases[] = {
        {{"query", "hp"}, "found"},
        {{"query"}, "ports"},
        {{"screen"}, "rows"},
        {{"cancel", "2"}, "rows"},
        {{"print", "--port", "2", file}, "acknowledged"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        std::vector<std::string> answered = {"--json"};
        answered.insert(answered.end(), c.args.begin(), c.args.end());
        auto r = run_lanctl(args(answered));
        // The cancel finds nothing of this station's on lpt2, and says so.
        EXPECT_EQ(r.status, c.args[0] == "cancel" ? 9 : 0) << line << r.err;
        // With exceptions turned off, text that is not JSON gives a value that is not an array, so
        // the assertion below fails and shows the output.
        auto doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_array() && doc.size() == 1) << line << r.out;
        EXPECT_EQ(doc[0]["server"], "02:00:00:00:0a:01") << line;
        EXPECT_TRUE(doc[0].contains(c.field)) << line << r.out;
        if (doc[0].contains("rows")) {
            EXPECT_EQ(doc[0]["rows"].size(), 14u) << line;
            EXPECT_EQ(doc[0]["rows"][0].get<std::string>().rfind("\u2554", 0), 0u) << line;
        }
        if (c.args[0] == "print") {
            // The count is in bytes of the file, which was written with 900.
            EXPECT_EQ(doc[0]["acknowledged"], 900);
            EXPECT_EQ(doc[0]["port"], 2);
            EXPECT_EQ(doc[0]["status"], 0);
        }

        // Nobody on the segment has this address, so the same command is now run against silence.
        // Standard output must still hold a complete document, and only the status tells a script
        // what went wrong.
        std::vector<std::string> unanswered = {"--server", "02:00:00:00:0a:09"};
        unanswered.insert(unanswered.end(), answered.begin(), answered.end());
        auto none = run_lanctl(args(unanswered));
        EXPECT_EQ(none.status, 5) << line << none.err;
        EXPECT_EQ(none.out, "[]\n") << line;
    }
    // A link that cannot be opened answers [] too.
    auto gone = run_lanctl(args({"--segment", "nosuch", "--json", "screen"}));
    EXPECT_EQ(gone.status, 4);
    EXPECT_EQ(gone.out, "[]\n");
}

TEST_F(Lanctl, WatchWithJsonWritesALineForEachRefresh) {
    ASSERT_TRUE(server(SERVER_A, small_server("HP")));
    run_how how;
    how.signal_on_output = SIGINT;
    auto r = run_lanctl(args({"--json", "watch"}), how);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find('\n'), std::string::npos) << r.out;
    // More refreshes may be written before the signal takes effect, so only the first line is
    // parsed. Each line is a document of its own.
    auto doc = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
    ASSERT_TRUE(doc.is_array() && doc.size() == 1) << r.out;
    EXPECT_EQ(doc[0]["answered"], true);
    EXPECT_EQ(doc[0]["rows"].size(), 14u);
    EXPECT_EQ(r.out.find("\x1b"), std::string::npos) << "no terminal controls in JSON";
}

TEST_F(Lanctl, PrinterFromTheEnvironmentAsLpTakesIt) {
    responder* hp = server(SERVER_A, small_server("HP"));
    responder* epson = server(SERVER_B, small_server("EPSON"));
    ASSERT_TRUE(hp && epson);
    struct {
        std::vector<std::pair<std::string, std::string>> env;
        responder* gets;
    } cases[] = {
        {{{"PRINTER", "hp"}}, hp},
        {{{"LPDEST", "epson"}}, epson},
        {{{"PRINTER", "hp"}, {"LPDEST", "epson"}}, epson},  // LPDEST first
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string data = "job " + std::to_string(++n) + "\f";
        // The servers keep recording through all the cases. The counts taken here mark where this
        // job begins, so that only newer frames are compared, on the server that should get the
        // job and on the one that should get nothing.
        std::size_t before_hp = hp->received().size(), before_epson = epson->received().size();
        run_how how;
        how.env = c.env;
        auto r = run_lanctl(args({"print", write_file("j" + std::to_string(n), data)}), how);
        EXPECT_EQ(r.status, 0) << n << r.err;
        responder* other = c.gets == hp ? epson : hp;
        auto got = c.gets->received();
        bool ended;
        EXPECT_EQ(printed({got.begin() + long(c.gets == hp ? before_hp : before_epson), got.end()},
                          &ended),
                  data)
            << n;
        auto rest = other->received();
        EXPECT_EQ(printed({rest.begin() + long(other == hp ? before_hp : before_epson), rest.end()},
                          &ended),
                  "")
            << n;
    }
    // An explicit --port wins over the environment.
    run_how how;
    // No server offers this name, so the job can succeed only if the variable is not looked at.
    how.env = {{"PRINTER", "NOSUCH"}};
    auto r = run_lanctl(args({"--server", "02:00:00:00:0a:01", "print", "--port", "2",
                              write_file("p", "x")}),
                        how);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Lanctl, AnUnknownPrinterIsToldWithTheNamesOffered) {
    ASSERT_TRUE(server(SERVER_A, small_server("HP")));
    ASSERT_TRUE(server(SERVER_B, small_server("EPSON")));
    auto r = run_lanctl(args({"print", "--printer", "laser", write_file("f", "x")}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("printer LASER not found; the servers offer "), std::string::npos)
        << r.err;
    // The names are looked for one by one because the servers may answer in either order.
    for (const char* name : {"HP", "EPSON"}) EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
    // "---" stands on the ports without a name: no printer of that name is offered.
    EXPECT_EQ(r.err.find("---"), std::string::npos) << r.err;
}

TEST_F(Lanctl, QueryWithoutANameListsEveryServerAndItsPrinters) {
    ASSERT_TRUE(server(SERVER_A, small_server("HP")));
    ASSERT_TRUE(server(SERVER_B, small_server("EPSON")));
    auto r = run_lanctl(args({"query"}));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* line : {"server 02:00:00:00:0a:01\n", "server 02:00:00:00:0a:02\n",
                             "  lpt2  HP ", "  lpt2  EPSON ", "  lpt1  --- "})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;
    auto j = run_lanctl(args({"--json", "query"}));
    auto doc = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_TRUE(doc.is_array() && doc.size() == 2) << j.out;
    for (const auto& s : doc) {
        // Without a name in the request the field is null, and all three ports are listed, whether
        // they have a name or not.
        EXPECT_TRUE(s["printer"].is_null());
        EXPECT_EQ(s["ports"].size(), 3u);
    }
}

TEST_F(Lanctl, EmptyFilesPrintNothingWithAStatusOfTheirOwn) {
    responder* a = server(SERVER_A, small_server("HP"));
    ASSERT_TRUE(a);
    std::string empty = write_file("empty", ""), other = write_file("empty2", "");
    struct {
        std::vector<std::string> files;
        bool from_stdin;
    } cases[] = {
        {{empty}, false},
        {{empty, other}, false},
        {{"-"}, true},
        {{empty, "-"}, true},
    };
    for (const auto& c : cases) {
        run_how how;
        if (c.from_stdin) how.input = empty;
        std::vector<std::string> cmd = {"print", "--printer", "HP"};
        cmd.insert(cmd.end(), c.files.begin(), c.files.end());
        auto r = run_lanctl(args(cmd), how);
        EXPECT_EQ(r.status, 7) << c.files.size() << r.err;
        EXPECT_NE(r.err.find("nothing to print"), std::string::npos) << r.err;
    }
    // Not even a query may have gone out, although the printer is given by name. The input
    // therefore has to be found empty before the lookup starts.
    EXPECT_TRUE(a->received().empty()) << "a frame went out for an empty job";
    // A file with one byte after an empty one is a job like any other.
    auto r = run_lanctl(args({"print", "--printer", "HP", empty, write_file("one", "Z")}));
    EXPECT_EQ(r.status, 0) << r.err;
    bool ended;
    // The four empty jobs left nothing behind, so the single byte is all that the server has ever
    // been given.
    EXPECT_EQ(printed(a->received(), &ended), "Z");
}

// The CUPS backend as the scheduler runs it, through a packet driver on the test's
// segment: discovery lines, a job's bytes, and the codes CUPS acts on.
class Backend : public Lanctl {
  protected:
    void SetUp() override {
        // The base comes first because it makes the directory and sets PKTDRV_DIR, which the
        // driver inherits. TearDown goes the other way round and stops the driver while its
        // directory is still there.
        Lanctl::SetUp();
        drv = start_driver(segment, dir, "0");
    }
    void TearDown() override {
        stop_driver(drv);
        Lanctl::TearDown();
    }
    // A job: job-id user title copies options [file], as CUPS passes them.
    run_result job(const std::string& uri, std::vector<std::string> argv, run_how how = {}) {
        how.program = BACKEND_PATH;
        how.env.push_back({"DEVICE_URI", uri});
        std::vector<std::string> a = {"17", "alice", "report", "1", ""};
        if (!argv.empty()) a[3] = argv[0];
        if (argv.size() > 1) a.push_back(argv[1]);
        return run_lanctl(a, how);
    }
    pid_t drv = -1;
};

TEST_F(Backend, DiscoveryListsEveryNamedPrinter) {
    ASSERT_TRUE(server(SERVER_A, small_server("HP")));
    ASSERT_TRUE(server(SERVER_B, small_server("EPSON")));
    run_how how;
    how.program = BACKEND_PATH;
    // No arguments at all is how CUPS asks for devices. No vector is given either, so the backend
    // has to find the running driver by itself.
    auto r = run_lanctl({}, how);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("network tarvelin://02-00-00-00-0a-01/HP \"Unknown\" \"HP on lpt2 of "
                         "02:00:00:00:0a:01\"\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("network tarvelin://02-00-00-00-0a-02/EPSON \"Unknown\""),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("---"), std::string::npos) << "ports without a name are no printers";
}

TEST_F(Backend, PrintsItsInputAndTheCopiesOfAFile) {
    responder* a = server(SERVER_A, small_server("HP"));
    ASSERT_TRUE(a);
    std::string data = job_text(5000);
    const std::string uri = "tarvelin://02-00-00-00-0a-01/hp";
    auto r = job(uri, {"2", write_file("job", data)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("STATE: +connecting-to-device\n"), std::string::npos) << r.err;
    // Two copies of 5000 bytes make the 10000 reported: the backend repeats the file itself, and
    // the count covers all copies.
    EXPECT_NE(r.err.find("INFO: 10000 bytes printed on lpt2 of 02:00:00:00:0a:01\n"),
              std::string::npos)
        << r.err;
    bool ended;
    EXPECT_EQ(printed_by(a, &ended), data + data);

    run_how how;
    how.input = write_file("in", "from a filter\f");
    auto in = job(uri, {}, how);
    EXPECT_EQ(in.status, 0) << in.err;
    // The server's record runs on from the first job, so its two copies stand in front of the new
    // text.
    EXPECT_EQ(printed_by(a, &ended), data + data + "from a filter\f");
}

TEST_F(Backend, EndsWithTheCodeCupsActsOn) {
    ASSERT_TRUE(server(SERVER_A, small_server("HP")));
    // A server that holds every frame back: no buffer comes free.
    ASSERT_TRUE(server(SERVER_B, [](responder& r, const frame_bytes& f) {
        // Only print data is held back. Queries are answered, so the backend finds its printer and
        // then gets stuck on the job itself, where the wait of 0.5 in the URI ends it.
        if (frame_cmd(f.data()) <= 2) r.reply(f, HOLD, HOLD_SEND_LEN);
        else small_server("EPSON")(r, f);
    }));
    std::string file = write_file("f", "data\f");
    struct {
        std::string uri;
        int code;
        // CUPS decides by these codes what becomes of the job and the queue: 1 is a failed job, 4
        // stops the queue, 6 has the job tried again later. A server that is silent or busy may
        // recover, while a device URI that cannot be read will not.
        const char* says;
    } cases[] = {
        {"tarvelin://02-00-00-00-0a-01/LASER", 1, "ERROR: printer LASER not found; the servers offer HP"},
        {"tarvelin://02-00-00-00-0a-09/HP", 6, "ERROR: no answer"},                  // retry later
        {"tarvelin://02-00-00-00-0a-02/EPSON?wait=0.5", 6, "ERROR: "},              // held too long
        {"tarvelin://02-00-00-00-0a-01/HP?vector=0x7d", 1, "ERROR: no packet driver at vector 0x7D"},
        {"socket://printer:9100", 4, "ERROR: device URI socket://printer:9100"},     // stop the queue
    };
    for (const auto& c : cases) {
        auto r = job(c.uri, {"1", file});
        EXPECT_EQ(r.status, c.code) << c.uri << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.uri << "\n" << r.err;
    }
    auto empty = job("tarvelin://02-00-00-00-0a-01/HP", {"1", write_file("e", "")});
    // An empty job counts as done here, unlike in lanctl, which ends with 7: any other code would
    // make CUPS treat the job as failed.
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_NE(empty.err.find("INFO: nothing to print"), std::string::npos) << empty.err;
}

TEST_F(Backend, AnswersVersionAndHelpLikeEveryProgram) {
    run_how how;
    how.program = BACKEND_PATH;
    auto v = run_lanctl({"--version"}, how);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.out.find(" (tarvelin) "), std::string::npos) << v.out;
    for (const char* h : {"-h", "--help"}) {
        auto r = run_lanctl({h}, how);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Usage: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("tarvelin://SERVER/NAME"), std::string::npos) << r.out;
    }
    // Two arguments fit no way of calling a backend, so the usage text goes to the error output
    // with status 1; when asked for, it goes to standard output with 0.
    auto bad = run_lanctl({"one", "two"}, how);  // neither discovery nor a job
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.rfind("Usage: ", 0), 0u) << bad.err;
}

}  // namespace
