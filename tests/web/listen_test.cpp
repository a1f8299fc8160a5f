/*
 * Checks how the listen option and the token file are read. Option strings go through
 * web_listen_parse, and the socket addresses it fills in are turned back into text, so one string
 * comparison covers both address and port. The token tests write a real file with a chosen mode
 * and pass its path to web_token_read, because the permissions are part of what is checked.
 */
#include "web/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

std::string text(const sockaddr_storage& ss) {
    char b[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &s->sin_addr, b, sizeof b);
        return std::string(b) + " " + std::to_string(ntohs(s->sin_port));
    }
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s->sin6_addr, b, sizeof b);
    return "[" + std::string(b) + "] " + std::to_string(ntohs(s->sin6_port));
}

TEST(Listen, APortAloneIsLoopbackOnly) {
    web_listen l;
    std::string err;
    ASSERT_TRUE(web_listen_parse("8631", l, err)) << err;
    EXPECT_TRUE(l.loopback_only);
    ASSERT_EQ(l.addresses.size(), 2u);
    EXPECT_EQ(text(l.addresses[0]), "127.0.0.1 8631");
    EXPECT_EQ(text(l.addresses[1]), "[::1] 8631");
}

TEST(Listen, AnAddressIsTakenAsGiven) {
    struct row {
        const char* text;
        const char* address;
        bool loopback;  // then only requests naming loopback are answered
    };
    const row rows[] = {
        {"0.0.0.0:9631", "0.0.0.0 9631", false},
        {"10.7.0.3:1", "10.7.0.3 1", false},
        {"[::]:65535", "[::] 65535", false},
        {"[fe80::1]:8080", "[fe80::1] 8080", false},
        {"127.0.0.2:8631", "127.0.0.2 8631", true},
        {"[::1]:8631", "[::1] 8631", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        web_listen l;
        std::string err;
        ASSERT_TRUE(web_listen_parse(r.text, l, err)) << err;
        EXPECT_EQ(l.loopback_only, r.loopback);
        ASSERT_EQ(l.addresses.size(), 1u);
        EXPECT_EQ(text(l.addresses[0]), r.address);
    }
}

TEST(Listen, BadFormsSayWhy) {
    // 0 and 65536 lie just outside the port range, and ::1:80 lacks the brackets that tell the
    // address from the port.
    const char* bad[] = {"", "0", "65536", "80a", "-1", "printer.example:80", "::1:80",
                         "1.2.3:80", "[::1]", "10.0.0.1:"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        web_listen l;
        std::string err;
        EXPECT_FALSE(web_listen_parse(text, l, err));
        EXPECT_NE(err.find("--http"), std::string::npos);
    }
}

class TokenFile : public ::testing::Test {
  protected:
    // The process id keeps test processes that run at the same time from sharing one file.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("web-token-" + std::to_string(getpid()));
    void write(const std::string& content, mode_t mode) {
        // The temporary stream is closed at the end of this statement, so the content is written
        // before the mode changes. Opening truncates, so a second write replaces the first.
        std::ofstream(path) << content;
        chmod(path.c_str(), mode);
    }
    void TearDown() override { std::filesystem::remove(path); }
};

TEST_F(TokenFile, TheFirstLineWithoutItsEnd) {
    // The space and the carriage return before the line end must go as well.
    write("Zq8-secret \r\nsecond line\n", 0600);
    std::string token, err;
    ASSERT_TRUE(web_token_read(path, token, err)) << err;
    EXPECT_EQ(token, "Zq8-secret");
    // Reading by the group is allowed; only the further bit in 0644 below leads to a refusal.
    write("group-read\n", 0640);
    ASSERT_TRUE(web_token_read(path, token, err)) << err;
    EXPECT_EQ(token, "group-read");
}

TEST_F(TokenFile, RefusedWhenOthersMayReadItOrItHoldsNone) {
    std::string token, err;
    write("Zq8-secret\n", 0644);
    EXPECT_FALSE(web_token_read(path, token, err));
    EXPECT_NE(err.find("anyone"), std::string::npos) << err;
    write("\nsecret on line two\n", 0600);
    EXPECT_FALSE(web_token_read(path, token, err));
    write(std::string(5000, 'k'), 0600);
    EXPECT_FALSE(web_token_read(path, token, err));
    // TearDown then finds no file, for which remove returns false and does not throw.
    std::filesystem::remove(path);
    EXPECT_FALSE(web_token_read(path, token, err));
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    EXPECT_TRUE(token.empty());
}

}  // namespace
