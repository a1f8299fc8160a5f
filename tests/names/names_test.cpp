// Reading client.dat into the node table, and looking stations up by address.
#include "server/names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pc/std_output.h"

namespace {

// The sink is a plain function without a context argument, so the text has to be gathered at file
// scope. SetUp empties it for each test.
std::string captured;
void capture(const char* text, std::size_t n) {
    captured.append(text, n);
}

using address = std::array<uint8_t, 6>;

// Holds copies of the address and the name, so a result can be compared without going back to the
// global table.
struct entry {
    address addr;
    std::string name;
};

class Names : public ::testing::Test {
  protected:
    void SetUp() override {
        node_count = 0;
        std::memset(node_table, 0x5A, sizeof node_table);  // garbage that must never show
        captured.clear();
        out_set_sink(capture);
    }
    void TearDown() override { out_set_sink(nullptr); }

    static void parse(const std::string& text) { names_parse(text.data(), text.size()); }

    static std::vector<entry> table() {
        std::vector<entry> v;
        for (uint16_t i = 0; i < node_count; ++i) {
            address a;
            std::memcpy(a.data(), node_table[i].address, 6);
            // The name is read up to its terminator, so a name stored without one would drag the
            // 0x5A filler into the comparison.
            v.push_back({a, node_table[i].name});
        }
        return v;
    }
};

const address HP = {0x02, 0x60, 0x8C, 0x65, 0x19, 0x78};
const address PC12 = {0x08, 0x00, 0x2B, 0x01, 0x02, 0x0A};
const std::string LIMIT_MSG = "Only 20 symbolic names allowed.";

// The number goes into the last address byte in hex and into the name in decimal: 20 gives
// "00:00:00:00:00:14 st20". It must stay below 256 to fit the two digits.
std::string station_line(int i, const std::string& end = "\n") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "00:00:00:00:00:%02x st%d%s", i, i, end.c_str());
    return buf;
}

std::string lines(int count) {
    std::string s;
    for (int i = 1; i <= count; ++i) s += station_line(i);
    return s;
}

struct parse_case {
    const char* what;
    std::string text;
    std::vector<entry> want;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// parse_case. Failures then show the description instead of the raw bytes of the struct.
void PrintTo(const parse_case& c, std::ostream* os) {
    *os << c.what;
}

// Each row runs as a test of its own, so Names::SetUp gives it an empty table and no captured
// text.
class NamesParse : public Names, public ::testing::WithParamInterface<parse_case> {};

TEST_P(NamesParse, GivesTheEntries) {
    const parse_case& c = GetParam();
    parse(c.text);
    std::vector<entry> got = table();
    // This must be an ASSERT: the loop indexes both vectors by the size of the first, and a
    // shorter second one would be read past its end.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].addr, c.want[i].addr) << "entry " << i;
        EXPECT_EQ(got[i].name, c.want[i].name) << "entry " << i;
    }
    EXPECT_EQ(captured, c.message);
}

// Builds the entries that lines() should produce, so the two must keep the same numbering and the
// same "st" names.
std::vector<entry> numbered(int count) {
    std::vector<entry> v;
    for (int i = 1; i <= count; ++i) {
        v.push_back({{0, 0, 0, 0, 0, static_cast<uint8_t>(i)}, "st" + std::to_string(i)});
    }
    return v;
}

// clang-format off
const parse_case parse_cases[] = {
    {"two stations", "02:60:8C:65:19:78 hp\n08-00-2b-01-02-0a   pc12\n",
     {{HP, "hp"}, {PC12, "pc12"}}, ""},
    {"tab after the address", "02-60-8c-65-19-78\taccounts\n", {{HP, "accounts"}}, ""},
    {"mixed separators and case", "02:60-8c:65-19:78 x\n", {{HP, "x"}}, ""},
    {"empty file", "", {}, ""},
    {"cr lf line ends", "02:60:8C:65:19:78 hp\r\n08-00-2b-01-02-0a   pc12\r\n",
     {{HP, "hp"}, {PC12, "pc12"}}, ""},
    {"ctrl-z ends the file", "02:60:8C:65:19:78 hp\r\n\x1a" "08-00-2b-01-02-0a pc12\n",
     {{HP, "hp"}}, ""},
    {"ctrl-z inside a name", "02:60:8C:65:19:78 h\x1ap\n", {{HP, "h"}}, ""},
    {"no final line end", "02:60:8C:65:19:78 hp\n08-00-2b-01-02-0a pc12",
     {{HP, "hp"}, {PC12, "pc12"}}, ""},
    {"name of ten characters", "02:60:8C:65:19:78 abcdefghij\n08-00-2b-01-02-0a pc12\n",
     {{HP, "abcdefghij"}, {PC12, "pc12"}}, ""},
    {"name kept as written", "02:60:8C:65:19:78 Acct Room\n", {{HP, "Acct Room"}}, ""},
    {"duplicate address", "02:60:8C:65:19:78 first\n02:60:8C:65:19:78 second\n",
     {{HP, "first"}, {HP, "second"}}, ""},
    {"exactly twenty lines", lines(20), numbered(20), LIMIT_MSG},
    {"twenty-five lines", lines(25), numbered(20), LIMIT_MSG},
    {"nineteen lines", lines(19), numbered(19), ""},
    // Lines that break the format.
    {"name too long: cut, rest of line dropped",
     "02:60:8C:65:19:78 abcdefghijklmnop\n08-00-2b-01-02-0a pc12\n",
     {{HP, "abcdefghij"}, {PC12, "pc12"}}, ""},
    {"five pairs: line skipped", "02:60:8C:65:19 hp\n08-00-2b-01-02-0a pc12\n",
     {{PC12, "pc12"}}, ""},
    {"bad separator: line skipped", "02:60.8C:65:19:78 hp\n08-00-2b-01-02-0a pc12\n",
     {{PC12, "pc12"}}, ""},
    {"line ends inside a pair", "02:60:8\n08-00-2b-01-02-0a pc12\n", {{PC12, "pc12"}}, ""},
    {"first line short, nothing borrowed", "0\n", {}, ""},
    {"address alone", "02:60:8C:65:19:78\n08-00-2b-01-02-0a pc12\n",
     {{HP, ""}, {PC12, "pc12"}}, ""},
    {"address and blanks only", "02:60:8C:65:19:78    \n", {{HP, ""}}, ""},
    {"address alone at the end", "02:60:8C:65:19:78", {{HP, ""}}, ""},
    {"empty lines skipped", "\n\r\n02:60:8C:65:19:78 hp\n\n08-00-2b-01-02-0a pc12\n",
     {{HP, "hp"}, {PC12, "pc12"}}, ""},
    {"blank line skipped", "   \n02:60:8C:65:19:78 hp\n", {{HP, "hp"}}, ""},
    {"skipped lines do not count", "\n\n\n" + lines(19) + "bad\n" + station_line(20),
     numbered(20), LIMIT_MSG},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Files, NamesParse, ::testing::ValuesIn(parse_cases),
                         [](const ::testing::TestParamInfo<parse_case>& info) {
                             std::string s;
                             for (const char* p = info.param.what; *p; ++p) {
                                 // GoogleTest allows only letters, digits and underscores in these
                                 // names, so "cr lf line ends" becomes "cr_lf_line_ends". The
                                 // descriptions must still differ after this change, as test names
                                 // have to be unique. The cast is needed because isalnum is
                                 // undefined for negative char values.
                                 s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return s;
                         });

TEST_F(Names, LookupGivesTheFirstMatchOrUnkown) {
    // The third line repeats the first address. The table keeps both entries, so the order of the
    // search decides which name is given.
    parse("02:60:8C:65:19:78 hp\n08-00-2b-01-02-0a   pc12\n02:60:8C:65:19:78 again\n");
    EXPECT_STREQ(names_lookup(HP.data()), "hp");
    EXPECT_STREQ(names_lookup(PC12.data()), "pc12");
    // Differs from HP only in the last byte, 0x79 against 0x78, so a lookup that compared fewer
    // than six bytes would wrongly find "hp".
    const address other = {0x02, 0x60, 0x8C, 0x65, 0x19, 0x79};
    EXPECT_STREQ(names_lookup(other.data()), "unkown");
}

TEST_F(Names, EmptyTableGivesUnkown) {
    // The table is full of filler here, so the lookup has to go by node_count and not by what the
    // entries contain.
    EXPECT_STREQ(names_lookup(HP.data()), "unkown");
}

TEST_F(Names, NonHexDigitsGiveTheFormulaBytes) {
    // No character is rejected: "G" counts 16, "z" counts 35, both kept to 8 bits.
    parse("G0:0z:zz:00:00:00 odd\n");
    ASSERT_EQ(node_count, 1);
    // 16 * 16 + 0 is 256, which leaves 0 in eight bits.
    EXPECT_EQ(node_table[0].address[0], static_cast<uint8_t>(16 * 16 + 0));
    EXPECT_EQ(node_table[0].address[1], static_cast<uint8_t>(0 * 16 + 35));
    // 35 * 16 + 35 is 595, which leaves 595 - 512 = 83 in eight bits.
    EXPECT_EQ(node_table[0].address[2], static_cast<uint8_t>(35 * 16 + 35));
}

class NamesFile : public Names {
  protected:
    void SetUp() override {
        Names::SetUp();
        // The process id and the test name together keep tests that run at the same time out of
        // each other's directories.
        dir = std::filesystem::temp_directory_path() /
              ("names_test_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        Names::TearDown();
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string path = (dir / name).string();
        // Binary mode writes the bytes as given, so the "\r\n" line ends reach the loader
        // unchanged.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return path;
    }
    std::filesystem::path dir;
};

TEST_F(NamesFile, LoadsTheFile) {
    std::string path = write("client.dat", "02:60:8C:65:19:78 hp\r\n08-00-2b-01-02-0a   pc12\r\n");
    EXPECT_EQ(names_load(path.c_str()), 1);
    EXPECT_EQ(node_count, 2);
    EXPECT_STREQ(names_lookup(PC12.data()), "pc12");
    EXPECT_EQ(captured, "");
}

TEST_F(NamesFile, MissingFileSaysSoAndLeavesTheTable) {
    std::string path = (dir / "client.dat").string();
    EXPECT_EQ(names_load(path.c_str()), 0);
    // The message ends with the path and has no line end after it.
    EXPECT_EQ(captured, "Cannot open file " + path);
    EXPECT_EQ(node_count, 0);
    EXPECT_STREQ(names_lookup(HP.data()), "unkown");
}

TEST_F(NamesFile, DirectoryCannotBeRead) {
    // A directory can exist and even be opened for reading on Linux, so it must be refused by its
    // type or by the failed read.
    EXPECT_EQ(names_load(dir.c_str()), 0);
    EXPECT_EQ(captured, "Cannot open file " + dir.string());
}

TEST_F(NamesFile, OnlyARegularFileIsRead) {
    std::string fifo = (dir / "fifo").string();
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here;
    // a loader that simply opened it would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string zero = (dir / "zero").string();
    // The link leads to a device that never reports an end of file, so the loader has to judge the
    // target and not just the link.
    std::filesystem::create_symlink("/dev/zero", zero);
    // Neither blocks nor reads without end: both are files that cannot be opened.
    for (const std::string& path : {fifo, zero}) {
        captured.clear();
        EXPECT_EQ(names_load(path.c_str()), 0) << path;
        EXPECT_EQ(captured, "Cannot open file " + path);
        EXPECT_EQ(node_count, 0);
    }
}

TEST_F(NamesFile, OnlyTheFirstMegabyteIsRead) {
    std::string head = "02:60:8C:65:19:78 hp\n";
    // The first line and the filler come to NAMES_FILE_MAX - 1 bytes. The line end that starts the
    // next piece is the last byte inside the bound, so the second station begins exactly beyond
    // it. The filler is empty lines, which take no place in the table.
    std::string text = head + std::string(NAMES_FILE_MAX - head.size() - 1, '\n');
    text += "\n08-00-2b-01-02-0a pc12\n";  // beyond the bound
    std::string path = write("client.dat", text);
    // Cutting a long file short is not a failure: the result is still 1.
    EXPECT_EQ(names_load(path.c_str()), 1);
    EXPECT_EQ(node_count, 1);
    EXPECT_STREQ(names_lookup(HP.data()), "hp");
    EXPECT_STREQ(names_lookup(PC12.data()), "unkown");
}

TEST_F(NamesFile, SecondFileGoesBehindAndStopsAtTheLimit) {
    std::string a = write("a.dat", lines(15));
    // The first file takes places 0 to 14, "hp" takes 15 and st1 to st4 take 16 to 19. That is why
    // place 19 holds "st4" and the other six lines are dropped.
    std::string b = write("b.dat", "02:60:8C:65:19:78 hp\n" + lines(10));
    EXPECT_EQ(names_load(a.c_str()), 1);
    EXPECT_EQ(names_load(b.c_str()), 1);
    EXPECT_EQ(node_count, 20);
    // The message comes once, from the second load; the first stops at 15 entries and prints
    // nothing.
    EXPECT_EQ(captured, LIMIT_MSG);
    EXPECT_STREQ(names_lookup(HP.data()), "hp");
    EXPECT_STREQ(node_table[19].name, "st4");
    // A full table takes nothing more and never writes past its end.
    captured.clear();
    // Loading into a full table still answers 1, and the limit message is printed again.
    EXPECT_EQ(names_load(b.c_str()), 1);
    EXPECT_EQ(node_count, 20);
    EXPECT_EQ(captured, LIMIT_MSG);
}

}  // namespace
