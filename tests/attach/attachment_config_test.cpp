// The attachment a command line names, read the same way for the driver and a station,
// and the attachment open_attachment makes of it.
#include "attach/attachment_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "attach/open_attachment.h"
#include "proto/station_address.h"

namespace {

// Reads `args` as option/value pairs, the way both programs hand them over.
bool read(attach_role role, const std::vector<std::string>& args, attachment_config& s,
          std::string& err) {
    // Takes two entries at a time, an option and its value. The i + 1 bound leaves a last option
    // without a value unread, and an empty list goes straight to the final check.
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        // Asked before the value is read, so an option the role does not take gets this helper's
        // own "not ours" text, which two rows of Refused look for.
        if (!attachment_option(role, args[i])) {
            err = "not ours: " + args[i];
            return false;
        }
        if (!read_attachment_option(role, args[i], args[i + 1], s, err)) return false;
    }
    // Runs once, after the last pair, on everything the options have set together.
    return check_attachment_config(s, err);
}

constexpr auto D = attach_role::driver;
constexpr auto S = attach_role::station;

TEST(AttachmentConfig, WhatEachRoleReads) {
    struct row {
        attach_role role;
        std::vector<std::string> args;
        attach_kind kind;
        std::string text;  // attachment_text
    };
    // No options at all give the default segment for both roles. The vector row goes in as 0x7e
    // and comes out as 0x7E, so the text is made from the number read and is not an echo of the
    // argument.
    const row rows[] = {
        {D, {}, attach_kind::segment, "segment default"},
        {S, {}, attach_kind::segment, "segment default"},
        {D, {"--segment", "lab-2"}, attach_kind::segment, "segment lab-2"},
        {S, {"--interface", "veth7"}, attach_kind::interface, "interface veth7"},
        {D, {"--stream", "/tmp/h.sock", "--group", "dosusers"}, attach_kind::stream,
         "stream /tmp/h.sock"},
        {S, {"--vde", "/tmp/sw9"}, attach_kind::vde, "vde /tmp/sw9"},
        {S, {"--vector", "0x7e"}, attach_kind::vector, "vector 0x7E"},
    };
    for (const auto& r : rows) {
        // A fresh config for each row, or the medium set by one row would still be there in the
        // next.
        attachment_config s;
        std::string err;
        ASSERT_TRUE(read(r.role, r.args, s, err)) << r.text << ": " << err;
        EXPECT_EQ(s.kind, r.kind) << r.text;
        EXPECT_EQ(attachment_text(s), r.text);
    }
    attachment_config s;
    std::string err;
    ASSERT_TRUE(read(S, {"--address", "02-00-00-00-00-7A", "--capture", "c.pcap",
                         "--capture-size", "0.5"},
                     s, err))
        << err;
    // Dashes and capitals go in, colons and small letters come out: the address is kept as bytes
    // and written in one form.
    EXPECT_EQ(station_text(*s.address), "02:00:00:00:00:7a");
    EXPECT_EQ(s.capture, "c.pcap");
    // The size is given in millions of bytes: 0.5 x 1000000 = 500000, where a unit of 1048576
    // would give 524288.
    EXPECT_EQ(s.capture_size, 500000u);
}

TEST(AttachmentConfig, Refused) {
    struct row {
        attach_role role;
        std::vector<std::string> args;
        std::string said;  // part of the error text
    };
    // The list of media in the error depends on the role: the driver's ends at --vde, the
    // station's goes on to --vector. Each text is only searched for inside the error, so the words
    // around it may change.
    const row rows[] = {
        {D, {"--segment", "a", "--segment", "b"}, "only one of --segment, --interface, --stream, --vde"},
        {S, {"--vde", "/tmp/a", "--vector", "0x60"}, "only one of --segment, --interface, --stream, --vde, --vector"},
        {D, {"--vector", "0x60"}, "not ours"},  // the driver's vector is not its medium
        {S, {"--group", "dos"}, "not ours"},    // a station serves no hub
        {D, {"--group", "dos"}, "--group belongs to --stream"},
        {S, {"--segment", ".."}, "bad segment name"},
        {S, {"--segment", "a/b"}, "bad segment name"},
        {S, {"--segment", ""}, "bad segment name"},
        {D, {"--interface", ""}, "needs an interface name"},
        {S, {"--stream", ""}, "--stream needs a path"},
        {S, {"--vector", "0x80"}, "bad vector"},
        {S, {"--vector", "96"}, "bad vector"},
        {S, {"--vector", "0x61", "--address", "02:00:00:00:00:01"}, "does not go with --vector"},
        {D, {"--address", "03:00:00:00:00:01"}, "not a group address"},
        {S, {"--address", "02:00:00:00:00"}, "six hexadecimal pairs"},
        {S, {"--capture-size", "3"}, "--capture-size needs --capture"},
        {D, {"--capture", "x", "--capture-size", "0.001"}, "at least 0.002"},
        {D, {"--capture", ""}, "needs a file name"},
    };
    for (const auto& r : rows) {
        attachment_config s;
        std::string err;
        // EXPECT and not ASSERT, so that one row that is wrongly accepted does not hide the rows
        // after it.
        EXPECT_FALSE(read(r.role, r.args, s, err)) << r.said;
        EXPECT_NE(err.find(r.said), std::string::npos) << err;
    }
}

class OpenAttachment : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/open-attachment-XXXXXX";
        // mkdtemp writes the real name over the X's, so tmpl must be a writable array and can be
        // copied into dir only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The environment belongs to the whole process, so TearDown takes the variable out again
        // and a later test does not find a directory that is gone.
        setenv("PKTDRV_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PKTDRV_DIR");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

TEST_F(OpenAttachment, TheDriverMakesTheSegmentAStationJoins) {
    attachment_config s;
    s.kind = attach_kind::segment;
    // The process number in the name keeps two runs at the same time off each other's segment.
    s.where = "oa" + std::to_string(getpid());
    std::string err;
    // Nobody has made it yet: a station that misspells a name creates nothing.
    EXPECT_EQ(open_attachment(s, S, "", {}, err), nullptr);
    EXPECT_FALSE(err.empty());

    // From here the same config that was refused above works for the station. The driver's
    // attachment stays open to the end of the test, as the frame below is received on it.
    auto drv = open_attachment(s, D, "0x66", {}, err);
    ASSERT_NE(drv, nullptr) << err;
    station_addr mine;
    ASSERT_TRUE(parse_station("02:00:00:00:00:5c", mine));
    // Set only after the driver has been opened, so the fixed address is the station's alone.
    s.address = mine;
    auto sta = open_attachment(s, S, "", {}, err);
    ASSERT_NE(sta, nullptr) << err;
    EXPECT_EQ(sta->address(), mine);

    // The two hear each other on it.
    uint8_t frame[60] = {};
    station_addr to = drv->address();
    // An Ethernet frame by hand: destination at 0, source at 6, type at 12, zeros up to 60 bytes.
    std::copy(to.begin(), to.end(), frame);
    std::copy(mine.begin(), mine.end(), frame + 6);
    frame[12] = 0x80;
    frame[13] = 0x86;
    ASSERT_TRUE(sta->send(frame, sizeof frame, err)) << err;
    uint8_t got[1514];
    ssize_t n = 0;
    // A receive of 0 means nothing has come yet. 200 tries 5 ms apart wait about a second; a
    // negative result ends the loop too and fails the length check with its error text.
    for (int i = 0; i < 200 && n == 0; i++) {
        n = drv->receive(got, sizeof got, err);
        if (n == 0) usleep(5000);
    }
    ASSERT_EQ(n, ssize_t(sizeof frame)) << err;
    EXPECT_TRUE(std::equal(frame, frame + n, got));
}

TEST_F(OpenAttachment, AVectorIsNoAttachment) {
    attachment_config s;
    s.kind = attach_kind::vector;
    s.vector = 0x6A;
    std::string err;
    // The config itself is valid, but a vector is not something this call can open: it must return
    // null and name the vector in the error.
    EXPECT_EQ(open_attachment(s, S, "", {}, err), nullptr);
    EXPECT_NE(err.find("vector 0x6A"), std::string::npos) << err;
}

}  // namespace
