// lanctl's command line: what it accepts and what it refuses.
#include "client/options.h"

#include <gtest/gtest.h>

#include "proto/station_address.h"

namespace {

// Feeds lists of command-line words to parse_options and checks the fields it fills in, or the
// error text when it refuses. Each test goes through parse, which puts the program name in front,
// as argv has it, and points at the characters of its own copy of the words. Those pointers die
// when parse returns, so the tests read only the options and err. The list is bounded by argc,
// with no null pointer after the last word.
bool parse(std::vector<std::string> words, lanctl_options& o, std::string& err) {
    std::vector<char*> argv{const_cast<char*>("lanctl")};
    for (auto& w : words) argv.push_back(w.data());
    return parse_options(static_cast<int>(argv.size()), argv.data(), o, err);
}

TEST(Options, PrintWithEverything) {
    lanctl_options o;
    std::string err;
    // Options stand on both sides of the command here, and the two addresses use different
    // separators.
    ASSERT_TRUE(parse({"--segment", "lab", "--address", "02-00-00-00-00-AA", "--server",
                       "02:00:00:00:00:01", "print", "--port", "3", "--wait", "1.5", "a.txt", "-"},
                      o, err))
        << err;
    EXPECT_EQ(o.attach.kind, attach_kind::segment);
    EXPECT_EQ(o.attach.where, "lab");
    // Dashes and capitals are accepted on input, but station_text writes colons and small letters.
    EXPECT_EQ(station_text(*o.attach.address), "02:00:00:00:00:aa");
    EXPECT_EQ(station_text(*o.server), "02:00:00:00:00:01");
    EXPECT_EQ(o.command, "print");
    // Ports count from 1 on the command line and from 0 in the struct, so 3 is stored as 2.
    EXPECT_EQ(o.port, 2);
    EXPECT_EQ(o.limits.wait, milliseconds(1500));
    // A lone "-" is kept as a file name in its place, not refused as an option.
    EXPECT_EQ(o.files, (std::vector<std::string>{"a.txt", "-"}));
}

TEST(Options, VectorAndTimeout) {
    lanctl_options o;
    std::string err;
    ASSERT_TRUE(parse({"--vector", "0x61", "--timeout", "0.6", "query", "hp", "--json"}, o, err));
    EXPECT_EQ(o.attach.kind, attach_kind::vector);
    EXPECT_EQ(o.attach.vector, 0x61);
    // One --timeout is checked against two limits: 0.6 seconds must give 600 ms of silence and 200
    // ms for a reply.
    EXPECT_EQ(o.limits.silence, milliseconds(600));
    EXPECT_EQ(o.limits.reply, milliseconds(200));
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.printer, "hp");
}

TEST(Options, StreamAndVde) {
    // The first element spells out std::pair so that the list's type can be deduced; the second
    // then needs only braces.
    for (auto [opt, kind] :
         {std::pair{"--stream", attach_kind::stream}, {"--vde", attach_kind::vde}}) {
        lanctl_options o;
        std::string err;
        ASSERT_TRUE(parse({opt, "/tmp/place", "--address", "02:00:00:00:00:01", "screen"}, o, err))
            << err;
        EXPECT_EQ(o.attach.kind, kind);
        EXPECT_EQ(o.attach.where, "/tmp/place");
        EXPECT_TRUE(o.attach.address);
    }
}

TEST(Options, Capture) {
    lanctl_options o;
    std::string err;
    ASSERT_TRUE(parse({"--capture", "a.pcap", "--capture-size", "2.5", "screen"}, o, err)) << err;
    EXPECT_EQ(o.attach.capture, "a.pcap");
    // The size is scaled by 1,000,000, not by 1,048,576: 2.5 becomes 2500000.
    EXPECT_EQ(o.attach.capture_size, 2500000u);
}

TEST(Options, Refused) {
    // Keep a new entry to one fault where possible, since a second one would still get it refused
    // after the check it is meant for had gone.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"fly"},
        {"print", "a.txt"},                                // no port or printer
        {"print", "--port", "1", "--printer", "HP", "a"},  // both
        {"print", "--port", "4", "a"},
        {"print", "--port", "1"},  // no file
        {"query", "a", "b"},
        {"query", ""},
        {"cancel", "0"},
        {"cancel", "12"},
        {"screen", "extra"},
        {"--server", "02:00:00:00:00", "screen"},  // five pairs
        {"--server", "02:00:00:00:00:0g", "screen"},
        {"--server", "02.00.00.00.00.01", "screen"},  // no separator of ours
        {"--server", "02:00:00:00:00:011", "screen"},
        {"--vector", "0x5F", "screen"},
        {"--vector", "96", "screen"},
        {"--vector", "0x61", "--address", "02:00:00:00:00:01", "screen"},
        {"--segment", "a", "--interface", "eth0", "screen"},
        {"--stream", "/tmp/hub", "--vde", "/tmp/sw", "screen"},
        {"--stream", "", "screen"},
        {"--vde", "", "screen"},
        {"--segment", "../x", "screen"},
        {"--timeout", "-1", "screen"},
        {"--wait", "soon", "screen"},
        {"--timeout"},
        {"--colour", "screen"},
        {"query", "hp", "--port", "1"},
        {"--capture-size", "1", "screen"},  // no --capture
        {"--capture", "a.pcap", "--capture-size", "0", "screen"},
        {"--capture", "", "screen"},
    };
    for (const auto& words : bad) {
        // Fresh for each entry: text left in err by an earlier refusal would satisfy the check
        // that this one gave a message.
        lanctl_options o;
        std::string err;
        std::string line;
        for (const auto& w : words) line += w + " ";
        EXPECT_FALSE(parse(words, o, err)) << line;
        EXPECT_FALSE(err.empty()) << line;
    }
}

TEST(Options, HelpNamesEveryCommandAndStatus) {
    lanctl_options o;
    std::string err;
    ASSERT_TRUE(parse({"query", "--help"}, o, err));
    EXPECT_TRUE(o.help);
    for (const char* word :
         {"print", "query", "cancel", "screen", "watch", "--segment", "--interface", "--vector",
          "--stream", "--vde", "--address", "--server", "--json", "--timeout", "--wait",
          "--capture", "--capture-size", "Exit status", "130"})
        EXPECT_NE(std::string(LANCTL_HELP).find(word), std::string::npos) << word;
}

TEST(Options, QueryWithoutANameAsksForEveryPrinter) {
    lanctl_options o;
    std::string err;
    ASSERT_TRUE(parse({"query"}, o, err)) << err;
    EXPECT_EQ(o.command, "query");
    // Empty can stand for every printer because an explicit "" is refused, as the table in Refused
    // checks.
    EXPECT_TRUE(o.printer.empty());
}

TEST(Options, ShortHelp) {
    lanctl_options o;
    std::string err;
    ASSERT_TRUE(parse({"screen", "-h"}, o, err)) << err;
    EXPECT_TRUE(o.help);
    // A second struct is needed, as help is already true in o.
    lanctl_options f;
    // The "-h" after "--" also serves as the file that print requires.
    ASSERT_TRUE(parse({"print", "--port", "1", "--", "-h"}, f, err)) << err;
    EXPECT_FALSE(f.help) << "after --, -h is a file";
    EXPECT_EQ(f.files, std::vector<std::string>{"-h"});
}

}  // namespace
