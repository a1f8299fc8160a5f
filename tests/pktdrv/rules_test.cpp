// Segment names, station file names, derived addresses, address text and the command line.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "attach/segment_rules.h"
#include "pktdrv/options.h"
#include "proto/station_address.h"

// Feeds tables of good and bad text to the rules behind names, addresses and options, with no
// driver running. Segment names and station file names are judged by yes or no, and derived
// addresses are compared with each other over several seeds and probes. The command-line tests go
// through parse, which lays a list of strings out as argv for parse_options and hands back the
// filled options and the error text.
TEST(SegmentRules, SegmentNames) {
    struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"default", true},
        {"lab-2.b_x", true},
        {std::string(64, 'a'), true},
        {"", false},
        {std::string(65, 'a'), false},
        {"..", false},
        {".hidden", false},
        {"a/b", false},
        {"a b", false},
        {"x\n", false},
    };
    // The length limit is bracketed: 64 characters pass, 65 fail. A dot inside a name is fine, as
    // in "lab-2.b_x", but not in front.
    for (auto& c : cases) EXPECT_EQ(segment_name_ok(c.name), c.ok) << c.name;
}

// One address has one file name: lower case, colons, six full pairs and nothing after them. Two
// accepted spellings would let one station appear under two names.
TEST(SegmentRules, OnlyTheCanonicalSpellingIsAStationFile) {
    station_addr a;
    EXPECT_TRUE(station_file_name("02:60:8c:65:19:78", a));
    EXPECT_EQ(a, (station_addr{0x02, 0x60, 0x8c, 0x65, 0x19, 0x78}));
    for (const char* n : {"02:60:8C:65:19:78", "02-60-8c-65-19-78", "02:60:8c:65:19", "0x60", ".",
                          "02:60:8c:65:19:78x", "junk"})
        EXPECT_FALSE(station_file_name(n, a)) << n;
}

TEST(SegmentRules, DerivedAddressesAreLocalUnicastAndStable) {
    using namespace std::string_literals;
    std::set<station_addr> seen;
    // The suffix s keeps the zero byte inside the seed; as plain C strings the first two would
    // both end at "default". The literal is split because "\00x60" would take the digit 0 into the
    // escape.
    for (const std::string& seed : {"default\0"
                                    "0x60"s,
                                    "default\0"
                                    "0x61"s,
                                    "lab\0"
                                    "0x60"s}) {
        for (int probe = 0; probe < 4; probe++) {
            station_addr a = derived_address(seed, probe);
            // Of the two lowest bits of the first byte, the lower must be clear (unicast) and the
            // other set (locally administered): 0x02 and 0x06 pass, 0x01 and 0x03 do not.
            EXPECT_EQ(a[0] & 0x03, 0x02) << seed;
            EXPECT_EQ(a, derived_address(seed, probe));
            seen.insert(a);
        }
    }
    // Three seeds with four probes each make 12 different addresses; a single collision would
    // leave 11.
    EXPECT_EQ(seen.size(), 12u);
}

namespace {
bool parse(std::vector<std::string> args, options& o, std::string& err) {
    // argv holds exactly argc pointers with no null after them, and they point into args, so they
    // are valid just for this call.
    std::vector<char*> argv{const_cast<char*>("pktdrv")};
    for (auto& a : args) argv.push_back(a.data());
    return parse_options(int(argv.size()), argv.data(), o, err);
}
}  // namespace

TEST(Options, GoodCommandLines) {
    options o;
    std::string err;
    ASSERT_TRUE(parse({"--segment", "lab", "--vector", "0x7f", "--address", "02:00:00:00:00:09",
                       "--foreground", "--drop-rate", "0.25"},
                      o, err))
        << err;
    EXPECT_EQ(o.attach.where, "lab");
    EXPECT_EQ(o.vector, 0x7F);
    EXPECT_TRUE(o.attach.address);
    EXPECT_EQ((*o.attach.address)[5], 9);
    EXPECT_TRUE(o.foreground);
    EXPECT_DOUBLE_EQ(o.drop_rate, 0.25);

    options d;
    ASSERT_TRUE(parse({}, d, err));
    EXPECT_EQ(d.attach.where, "default");
    // Zero stands for no vector given.
    EXPECT_EQ(d.vector, 0);
    EXPECT_EQ(d.attach.kind, attach_kind::segment);
    EXPECT_FALSE(d.foreground);
    EXPECT_FALSE(d.relay);

    options i;
    ASSERT_TRUE(parse({"--interface", "veth0", "--relay"}, i, err));
    EXPECT_EQ(i.attach.kind, attach_kind::interface);
    EXPECT_EQ(i.attach.where, "veth0");
    EXPECT_TRUE(i.relay);

    options s;
    ASSERT_TRUE(parse({"--stream", "/tmp/hub", "--group", "dos"}, s, err)) << err;
    EXPECT_EQ(s.attach.kind, attach_kind::stream);
    EXPECT_EQ(s.attach.where, "/tmp/hub");
    EXPECT_EQ(s.attach.group, "dos");
    options v;
    ASSERT_TRUE(parse({"--vde", "/tmp/sw"}, v, err)) << err;
    EXPECT_EQ(v.attach.kind, attach_kind::vde);
    EXPECT_EQ(v.attach.where, "/tmp/sw");
    options c;
    ASSERT_TRUE(parse({"--capture", "/tmp/x.pcap", "--capture-size", "10"}, c, err)) << err;
    EXPECT_EQ(c.attach.capture, "/tmp/x.pcap");
    // The size counts in millions of bytes: 10 becomes 10000000.
    EXPECT_EQ(c.attach.capture_size, 10000000u);
}

TEST(Options, BadCommandLinesSayWhy) {
    // 0x5F and 0x80 lie just outside the vector range; "96x" starts with a valid number, so its
    // tail must be what refuses it.
    std::vector<std::vector<std::string>> cases = {
        {"--vector", "0x5F"},
        {"--vector", "0x80"},
        {"--vector", "96x"},
        {"--vector"},
        {"--address", "01:00:00:00:00:01"},
        {"--address", "02:00:00:00:00"},
        {"--drop-rate", "1.5"},
        {"--drop-rate", "x"},
        {"--interface", "eth0", "--segment", "x"},
        {"--bogus"},
        {"--interface", ""},
        {"--stream", "/tmp/hub", "--segment", "x"},
        {"--stream", "/tmp/hub", "--vde", "/tmp/sw"},
        {"--vde", "/tmp/sw", "--interface", "eth0"},
        {"--group", "dos"},
        {"--vde", "/tmp/sw", "--group", "dos"},
        {"--stream", ""},
        {"--vde", ""},
        {"--capture-size", "1"},  // without --capture
        {"--capture", "a.pcap", "--capture-size", "0"},
        {"--capture", ""},
    };
    for (auto& c : cases) {
        options o;
        std::string err;
        EXPECT_FALSE(parse(c, o, err)) << c[0];
        EXPECT_FALSE(err.empty()) << c[0];
    }
}
