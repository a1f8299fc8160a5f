// The programs as a service sees them: READY on $NOTIFY_SOCKET once they can be used, and
// log lines that carry their syslog priority when no terminal reads standard error.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

// The service manager's end: a datagram socket in the test's directory.
class notify_socket {
  public:
    explicit notify_socket(const fs::path& p) : path_(p) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, p.c_str(), sizeof sa.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~notify_socket() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::string env() const { return "NOTIFY_SOCKET=" + path_.string(); }
    // The next message, "" when none comes in time.
    std::string take() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return "";
        char buf[1024];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n <= 0 ? "" : std::string(buf, std::size_t(n));
    }

  private:
    fs::path path_;
    int fd_ = -1;
};

TEST(ServiceE2e, ReadyWhenUsableAndEventsLoggedWithTheirPriority) {
    world w("svc");
    notify_socket manager(w.dir() / "notify");
    ASSERT_TRUE(manager.ok());

    spawn_options d = w.options("pktdrv");
    d.env.push_back(manager.env());
    w.driver = process({pktdrv_bin(), "--foreground", "--segment", w.segment()}, d);
    std::string ready = manager.take();
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=vector 0x60 at ", 0), 0u)
        << ready << read_file(w.dir() / "pktdrv.err");
    // Said once the socket listens: the server finds the driver at once.
    EXPECT_TRUE(fs::exists(w.dir() / "0x60"));

    spawn_options s = w.options("server");
    s.env.push_back(manager.env());
    w.server = process({server_bin(), "--headless", "--lpt1", w.out("hp.txt").string(), "--lpt2",
                        "none", "--lpt3", "none", "hp"},
                       s);
    EXPECT_EQ(manager.take(), "READY=1\nSTATUS=registered with the packet driver");

    write_file(w.dir() / "job.txt", "a job for the journal\n");
    ASSERT_EQ(w.lanctl_run({"--address", "02:00:00:00:00:a1", "print", "--printer", "HP",
                            (w.dir() / "job.txt").string()},
                           "lanctl"),
              0)
        << read_file(w.dir() / "lanctl.err");
    EXPECT_TRUE(
        wait_until([&] { return read_file(w.out("hp.txt")) == "a job for the journal\n"; }));
    w.server.signal(SIGTERM);
    EXPECT_EQ(w.server.wait(), 1);

    std::istringstream log(read_file(w.dir() / "server.err"));
    std::string line;
    int events = 0;
    while (std::getline(log, line)) {
        EXPECT_EQ(line.rfind("<6>", 0), 0u) << "an event without its priority: " << line;
        events += line.find("(alpha)") != std::string::npos;
    }
    EXPECT_GT(events, 0) << read_file(w.dir() / "server.err");
}

TEST(ServiceE2e, ErrorsCarryTheirPriorityOnlyWhereAServiceRuns) {
    world w("svcerr");
    struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{server_bin(), "--headless", "--bogus"}, "<3>server: unknown option --bogus"},
        {{server_bin(), "--lpt1", "/nonexistent/dir/file", "hp"}, "<3>server: --lpt1: "},
        {{pktdrv_bin(), "--foreground", "--bogus"}, "<3>pktdrv: unknown option --bogus"},
        // Going resident is no service's way: plain lines.
        {{pktdrv_bin(), "--bogus"}, "pktdrv: unknown option --bogus"},
    };
    for (const auto& c : cases) {
        fs::remove(w.dir() / "cli.err");
        EXPECT_NE(run(c.args, w.options("cli")), 0) << c.args[1];
        std::string said = read_file(w.dir() / "cli.err");
        EXPECT_EQ(said.rfind(c.says, 0), 0u) << said;
    }
}

}  // namespace
