// The notification datagram reaches path and abstract sockets, and says why when it cannot.
#include "platform/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A datagram socket at `name` ('@' for the abstract namespace); what it got.
struct listener {
    int fd = -1;
    std::string name;

    explicit listener(const std::string& n) : name(n) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, n.data(), n.size());
        if (n[0] == '@') sa.sun_path[0] = '\0';
        // The length counts exactly the name. In an abstract address every byte within the length
        // belongs to the name, so passing the whole structure would bind a different one, padded
        // with zeros.
        socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + n.size());
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
            close(fd);
            // Lets the test see the failed bind and keeps the destructor from closing the
            // descriptor again.
            fd = -1;
        }
    }
    ~listener() {
        if (fd >= 0) close(fd);
        // A path socket leaves its file behind after close; an abstract name vanishes with the
        // socket.
        if (name[0] == '/') unlink(name.c_str());
    }
    // Failures come back as text, so the comparison in the test shows them. One recv takes one
    // whole datagram.
    std::string take() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return "(nothing)";
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n < 0 ? "(error)" : std::string(buf, std::size_t(n));
    }
};

class Notify : public ::testing::Test {
  protected:
    // The environment belongs to the whole process, so a value left set would reach later tests.
    void TearDown() override { unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(Notify, ReachesPathAndAbstractSockets) {
    std::string pid = std::to_string(getpid());
    for (std::string name : {"/tmp/notify-test-" + pid, "@notify-test-" + pid}) {
        listener l(name);
        ASSERT_GE(l.fd, 0) << name;
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        std::string err;
        EXPECT_TRUE(notify_send("READY=1\nSTATUS=listening", err)) << name << ": " << err;
        EXPECT_EQ(l.take(), "READY=1\nSTATUS=listening") << name;
    }
}

TEST_F(Notify, WithoutTheVariableNothingIsSent) {
    unsetenv("NOTIFY_SOCKET");
    std::string err;
    // An unset variable counts as success, not as an error.
    EXPECT_TRUE(notify_send("READY=1", err));
    EXPECT_EQ(err, "");
}

TEST_F(Notify, ABadAddressNamesTheFault) {
    // The first two fail as addresses: one is neither absolute nor abstract, the other exceeds
    // sun_path. The third is well formed but has no socket behind it, so only sending fails.
    struct {
        std::string where;
        const char* says;
    } cases[] = {
        {"relative/path", "no socket address"},
        {"/" + std::string(200, 'x'), "no socket address"},
        {"/tmp/notify-test-nobody-" + std::to_string(getpid()), "sendto"},
    };
    for (const auto& c : cases) {
        setenv("NOTIFY_SOCKET", c.where.c_str(), 1);
        std::string err;
        EXPECT_FALSE(notify_send("READY=1", err)) << c.where;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.where << ": " << err;
    }
}

}  // namespace
