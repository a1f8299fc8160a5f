// The programs' names, version line and help texts under their installed names.
#include "platform/program_text.h"

#include <gtest/gtest.h>

#include "version.h"

namespace {

// The continuation line is indented by 12 columns, the width of "usage: tool ", so a new name has
// to move it. The last line has the word tool inside a sentence, which must stay.
const char* const HELP =
    "usage: tool [--a] [--b]\n"
    "            [name]\n"
    "       tool --help | --version\n"
    "\n"
    "  --a   the tool does a\n";

// The second argument is the fallback for a command without a last part: null, empty or ending in
// a slash.
TEST(ProgramText, NameIsTheLastPartOfTheCommand) {
    EXPECT_EQ(program_name("/usr/sbin/tarvelin-server", "server"), "tarvelin-server");
    EXPECT_EQ(program_name("server", "x"), "server");
    EXPECT_EQ(program_name("", "server"), "server");
    EXPECT_EQ(program_name(nullptr, "server"), "server");
    EXPECT_EQ(program_name("dir/", "server"), "server");
}

TEST(ProgramText, VersionIsOneLineWithTheProjectVersion) {
    EXPECT_EQ(version_line("tarvelin-lanctl"),
              std::string("tarvelin-lanctl (tarvelin) ") + TARVELIN_VERSION);
}

TEST(ProgramText, HelpNamesTheProgramAndKeepsTheUsageAligned) {
    EXPECT_EQ(help_for(HELP, "tool", "tool"), HELP);
    // The name grows by 9 characters, so [name] moves from 12 to 21 spaces, while the --help line
    // keeps its 7.
    EXPECT_EQ(help_for(HELP, "tool", "tarvelin-tool"),
              "usage: tarvelin-tool [--a] [--b]\n"
              "                     [name]\n"
              "       tarvelin-tool --help | --version\n"
              "\n"
              "  --a   the tool does a\n");
    // A shorter name pulls [name] back: 7 + 1 + 1 gives 9 spaces.
    EXPECT_EQ(help_for(HELP, "tool", "t"),
              "usage: t [--a] [--b]\n"
              "         [name]\n"
              "       t --help | --version\n"
              "\n"
              "  --a   the tool does a\n");
    // Text without the usage line of that program is left alone.
    EXPECT_EQ(help_for(HELP, "other", "tarvelin-other"), HELP);
}

}  // namespace
