// Root beside a local user who plants links and files in a world-writable directory:
// pktdrv's and lanctl's capture, the server's job log and a file printer follow none of
// their links and write none of their files. Each refuses at start-up with one line and
// its exit status, and the root-only file the link pointed at is unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "e2e_support.h"
#include "tests/e2e/shared_machine.h"

using namespace e2e;

namespace {

using shared::machine;

struct opener {
    const char* what;
    std::function<std::vector<std::string>(const world&, const std::string&)> args;
    int refused;         // its exit status
    const char* prefix;  // of the refusal, before the reason
};

std::vector<std::string> in_front(std::vector<std::string> a, const std::string& program) {
    a.insert(a.begin(), program);
    return a;
}

const opener OPENERS[] = {
    {"pktdrv --capture",
     [](const world& w, const std::string& p) {
         return in_front({"--foreground", "--segment", w.segment(), "--capture", p}, pktdrv_bin());
     },
     1, "pktdrv: capture {}: open: "},
    {"lanctl --capture",
     [](const world& w, const std::string& p) {
         return in_front({"--segment", w.segment(), "--capture", p, "query", "hp"}, lanctl_bin());
     },
     4, "lanctl: capture {}: open: "},
    {"server --job-log",
     [](const world&, const std::string& p) {
         return in_front({"--headless", "--job-log", p, "--lpt1", "none", "hp"}, server_bin());
     },
     3, "server: open {}: "},
    {"server --lpt1 FILE",
     [](const world&, const std::string& p) {
         return in_front({"--headless", "--lpt1", p, "hp"}, server_bin());
     },
     3, "server: --lpt1: open {}: "},
};

std::string with_path(std::string text, const std::string& path) {
    return text.replace(text.find("{}"), 2, path);
}

class PlantedE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = m.make(); !why.empty()) GTEST_SKIP() << why;
    }
    // Runs `o` on `path`; what it said on standard error, after checking its status.
    std::string refused(const opener& o, const std::string& path) {
        world w(test_tag());
        EXPECT_EQ(run(o.args(w, path), w.options("run")), o.refused) << o.what;
        std::string said = read_file(w.dir() / "run.err");
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << o.what << ": " << said;
        return said;
    }
    machine m;
};

TEST_F(PlantedE2e, ALinkOfAnotherUserIsNotFollowed) {
    const uid_t nobody = shared::other_user();
    for (const fs::path& dir : {m.sticky, m.open}) {
        for (const opener& o : OPENERS) {
            SCOPED_TRACE(std::string(o.what) + " in " + dir.string());
            fs::path link = dir / "capture.pcap";
            machine::plant_link(link, m.victim, nobody);
            std::string said = refused(o, link.string());
            EXPECT_NE(
                said.find(with_path(o.prefix, link.string()) + link.string() +
                          " is a link of user " + std::to_string(nobody) +
                          " in the world-writable directory " + dir.string() + "; not followed"),
                std::string::npos)
                << said;
            EXPECT_EQ(machine::read(m.victim), machine::VICTIM_TEXT);
            EXPECT_EQ(machine::mode_of(m.victim), 0600u);
            fs::remove(link);
        }
    }
}

TEST_F(PlantedE2e, AFileThatAnotherUserMadeBeforehandGetsNoPrintData) {
    const uid_t nobody = shared::other_user();
    for (const opener& o : OPENERS) {
        SCOPED_TRACE(o.what);
        // Made to be read by everybody, as the one who planted it would.
        fs::path planted = m.sticky / "out.prn";
        machine::plant_file(planted, "", nobody, 0666);
        std::string said = refused(o, planted.string());
        EXPECT_NE(said.find(with_path(o.prefix, planted.string()) + "belongs to user " +
                            std::to_string(nobody) + ", not to this one"),
                  std::string::npos)
            << said;
        EXPECT_EQ(machine::read(planted), "");
        EXPECT_EQ(machine::mode_of(planted), 0666u);
        fs::remove(planted);
    }
}

}  // namespace
