// The programs as a service sees them: READY on $NOTIFY_SOCKET once they can be used, and
// log lines that carry their syslog priority where standard error is the journal.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool has_priority(const std::string& line) {
    return line.size() > 3 && line[0] == '<' && std::strchr("346", line[1]) && line[2] == '>';
}

TEST(ServiceE2e, ReadyWhenUsableAndEventsLoggedWithTheirPriority) {
    world w("svc");
    notify_socket manager(w.dir() / "notify");
    ASSERT_TRUE(manager.ok());

    spawn_options d = w.options("pktdrv");
    d.env.push_back(manager.env());
    d.out = d.err;  // one stream of the journal, as systemd connects both
    d.env.push_back(journal_stream_of(d.err));
    w.driver = process({pktdrv_bin(), "--foreground", "--segment", w.segment()}, d);
    std::string ready = manager.take();
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=vector 0x60 at ", 0), 0u)
        << ready << read_file(w.dir() / "pktdrv.err");
    // Said once the socket listens: the server finds the driver at once.
    EXPECT_TRUE(fs::exists(w.dir() / "0x60"));

    spawn_options s = w.options("server");
    s.env.push_back(manager.env());
    s.env.push_back(journal_stream_of(s.err));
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
    // The finished job's line comes at the job's end, after its idle time.
    EXPECT_TRUE(wait_until([&] {
        return read_file(w.dir() / "server.err").find("<6>server: lpt1 job ") != std::string::npos;
    })) << read_file(w.dir() / "server.err");
    w.server.signal(SIGTERM);
    EXPECT_EQ(w.server.wait(), 0) << "a service manager's stop is no failure";

    std::vector<std::string> driver_lines = lines_of(read_file(w.dir() / "pktdrv.err"));
    ASSERT_FALSE(driver_lines.empty());
    EXPECT_EQ(driver_lines[0].rfind("<6>pktdrv: vector 0x60 at ", 0), 0u) << driver_lines[0];
    for (const std::string& line : driver_lines) EXPECT_TRUE(has_priority(line)) << line;

    int events = 0;
    for (const std::string& line : lines_of(read_file(w.dir() / "server.err"))) {
        EXPECT_EQ(line.rfind("<6>", 0), 0u) << "an event without its priority: " << line;
        events += line.find("(alpha)") != std::string::npos;
    }
    EXPECT_GT(events, 0) << read_file(w.dir() / "server.err");
}

// The prefixes belong to the journal: where stderr is some other file, also one that a
// stale JOURNAL_STREAM of another stream names, the lines are plain. Standard output
// goes to the same file, as under 2>&1, and every log line is a line of its own.
TEST(ServiceE2e, PrioritiesOnlyWhereStderrIsTheJournal) {
    world w("svcjs");
    ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    fs::remove(w.dir() / "client.dat");  // "Cannot open file client.dat" on both streams
    struct {
        const char* what;
        bool journal;       // JOURNAL_STREAM names the log
        bool other_stream;  // JOURNAL_STREAM names another file
    } const cases[] = {
        {"the journal", true, false},
        {"a file", false, false},
        {"a file, JOURNAL_STREAM of another stream", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path log = w.dir() / "both.log";
        fs::remove(log);
        spawn_options s = w.options("both");
        s.out = s.err = log;
        if (c.journal) s.env.push_back(journal_stream_of(log));
        if (c.other_stream) s.env.push_back(journal_stream_of(w.dir() / "elsewhere"));
        w.server = process({server_bin(), "--headless", "--lpt1", "none", "--lpt2", "none",
                            "--lpt3", "none", "--buffers", "17", "hp"},
                           s);
        ASSERT_TRUE(wait_until([&] {
            return w.lanctl_run({"--timeout", "0.5", "screen"}, "screen") == 0;
        })) << read_file(log);
        w.server.signal(SIGINT);
        EXPECT_EQ(w.server.wait(), 0);

        std::vector<std::string> lines = lines_of(read_file(log));
        int cannot_open = 0;
        for (const std::string& line : lines) {
            EXPECT_EQ(has_priority(line), c.journal) << line;
            std::string text = has_priority(line) ? line.substr(3) : line;
            EXPECT_TRUE(text == "Cannot open file client.dat" ||
                        text.find("Cannot open file") == std::string::npos)
                << "a log line ran into another: " << line;
            cannot_open += text == "Cannot open file client.dat";
        }
        // The screen's text on stdout, then the log's line on stderr.
        EXPECT_EQ(cannot_open, 2) << read_file(log);
    }
}

TEST(ServiceE2e, ErrorsCarryTheirPriorityOnlyWhereAServiceRuns) {
    world w("svcerr");
    struct {
        std::vector<std::string> args;
        bool journal;
        const char* says;
    } cases[] = {
        {{server_bin(), "--headless", "--bogus"}, true, "<3>server: unknown option --bogus"},
        {{server_bin(), "--lpt1", "/nonexistent/dir/file", "hp"}, true, "<3>server: --lpt1: "},
        {{pktdrv_bin(), "--foreground", "--bogus"}, true, "<3>pktdrv: unknown option --bogus"},
        // A file or a pipe is no journal, whatever else is a terminal.
        {{server_bin(), "--headless", "--bogus"}, false, "server: unknown option --bogus"},
        {{pktdrv_bin(), "--foreground", "--bogus"}, false, "pktdrv: unknown option --bogus"},
    };
    for (const auto& c : cases) {
        fs::remove(w.dir() / "cli.err");
        spawn_options o = w.options("cli");
        if (c.journal) o.env.push_back(journal_stream_of(o.err));
        EXPECT_NE(run(c.args, o), 0) << c.args[1];
        std::string said = read_file(w.dir() / "cli.err");
        EXPECT_EQ(said.rfind(c.says, 0), 0u) << said;
    }
}

}  // namespace
