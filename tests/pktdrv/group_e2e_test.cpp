// The driver directory's group: with the directory at mode 0750 its members may use the
// driver; anybody else stays out, also one who gets past the directory's permissions.
// Runs the driver and its programs as users that exist only as numbers (as root).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/pktdrv/support.h"

namespace {

// Ids of this run, high above the machine's users.
const unsigned BASE = 3000000 + unsigned(getpid() % 100000) * 4;
const unsigned DRIVER_UID = BASE, DIR_GID = BASE + 1, MEMBER_UID = BASE + 2,
               OUTSIDER_UID = BASE + 3;

std::vector<std::string> as(unsigned uid, unsigned gid, const std::string& groups,
                            const std::string& caps = "") {
    std::vector<std::string> a = {"setpriv", "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(gid)};
    a.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
    if (!caps.empty()) {
        a.push_back("--inh-caps=+" + caps);
        a.push_back("--ambient-caps=+" + caps);
    }
    a.push_back("--");
    return a;
}

class DriverGroup : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run the driver and programs as other users";
        ASSERT_FALSE(top.path.empty());
        ASSERT_EQ(chmod(top.path.c_str(), 0711), 0);  // the users pass through to drv/
        dir = top.path + "/drv";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), DRIVER_UID, DIR_GID), 0);
        setenv("PKTDRV_DIR", dir.c_str(), 1);
    }

    // Starts the driver as its user (by default with the directory's group as its own)
    // with the directory at `mode`; its ready line.
    bool start(mode_t mode, std::string& line, const std::vector<std::string>& who = {}) {
        chmod(dir.c_str(), mode);
        std::vector<std::string> args = {"--segment", "g" + std::to_string(getpid()), "--vector",
                                         "0x60"};
        return start_driver(driver, args, top.path + "/driver.err", line,
                            who.empty() ? as(DRIVER_UID, DIR_GID, "") : who);
    }

    // What pd_hold says when it opens the service's type as `who`.
    std::string hold(const std::vector<std::string>& who) {
        std::vector<std::string> argv = who;
        argv.insert(argv.end(), {PD_HOLD_BIN, "0x60", "8086"});
        std::string out;
        run(argv, &out);
        return out;
    }

    temp_dir top;
    std::string dir;
    child driver;
};

TEST_F(DriverGroup, MembersOfTheDirectoryGroupGetInOthersAreRefused) {
    std::string line;
    ASSERT_TRUE(start(0750, line)) << driver.errors();
    struct stat st;
    ASSERT_EQ(lstat((dir + "/0x60").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << "the group must be able to connect";

    const std::string G = std::to_string(DIR_GID);
    const std::string O = std::to_string(OUTSIDER_UID);
    struct {
        const char* who;
        std::vector<std::string> prefix;
        bool in;
    } cases[] = {
        {"member by a supplementary group", as(MEMBER_UID, MEMBER_UID, G), true},
        {"member by its primary group", as(MEMBER_UID, DIR_GID, ""), true},
        {"the driver's own user", as(DRIVER_UID, DRIVER_UID, ""), true},
        {"outsider", as(OUTSIDER_UID, OUTSIDER_UID, ""), false},
        // Past the directory's permissions the driver's own check must hold.
        {"outsider with CAP_DAC_OVERRIDE", as(OUTSIDER_UID, OUTSIDER_UID, "", "dac_override"),
         false},
        {"outsider in other groups",
         as(OUTSIDER_UID, OUTSIDER_UID, O + "," + std::to_string(BASE + 4), "dac_override"), false},
    };
    for (const auto& c : cases) {
        std::string said = hold(c.prefix);
        if (c.in) {
            EXPECT_EQ(said.rfind("handle ", 0), 0u) << c.who << ": " << said << driver.errors();
        } else {
            EXPECT_EQ(said.rfind("error ", 0), 0u) << c.who << ": " << said;
        }
    }
    EXPECT_NE(driver.errors().find("refused a program of user " + O), std::string::npos)
        << driver.errors();
}

// The socket is born with the driver's primary group: it takes the directory's, which
// the members have; a driver that cannot give it that group says so at start-up.
TEST_F(DriverGroup, TheSocketTakesTheDirectorysGroup) {
    const std::string G = std::to_string(DIR_GID);
    struct {
        const char* what;
        std::vector<std::string> driver;
        mode_t mode;
        unsigned socket_gid;
        bool warned;
    } cases[] = {
        {"a driver in the group by a supplementary group", as(DRIVER_UID, DRIVER_UID, G), 0750,
         DIR_GID, false},
        {"a driver outside the group, the directory setgid", as(DRIVER_UID, DRIVER_UID, ""),
         02750, DIR_GID, false},
        {"a driver outside the group", as(DRIVER_UID, DRIVER_UID, ""), 0750, DRIVER_UID, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string line;
        ASSERT_TRUE(start(c.mode, line, c.driver)) << driver.errors();
        struct stat st;
        ASSERT_EQ(lstat((dir + "/0x60").c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, c.socket_gid);
        std::string said = hold(as(MEMBER_UID, MEMBER_UID, G));
        EXPECT_EQ(said.rfind(c.warned ? "error " : "handle ", 0), 0u) << said << driver.errors();
        const std::string warning =
            dir + ": the socket cannot take the directory's group " + G +
            " (chown: Operation not permitted), so its members cannot connect; make the "
            "directory setgid (chmod g+s) or put the driver's user in that group";
        EXPECT_EQ(driver.errors().find(warning) != std::string::npos, c.warned) << driver.errors();
        kill(driver.pid, SIGTERM);
        EXPECT_EQ(driver.wait_exit(5000), 0);
    }
}

TEST_F(DriverGroup, APrivateDirectoryKeepsTheGroupOut) {
    std::string line;
    ASSERT_TRUE(start(0700, line)) << driver.errors();
    // Through the directory by privilege, but not the driver's user: refused.
    std::string said = hold(as(MEMBER_UID, DIR_GID, "", "dac_override"));
    EXPECT_EQ(said.rfind("error ", 0), 0u) << said;
    EXPECT_NE(driver.errors().find("refused a program of user " + std::to_string(MEMBER_UID)),
              std::string::npos)
        << driver.errors();
}

TEST_F(DriverGroup, ADirectoryItsGroupMayWriteToIsRefused) {
    for (mode_t mode : {0770, 0755, 0751}) {
        std::string line;
        child c;
        chmod(dir.c_str(), mode);
        EXPECT_FALSE(start_driver(c, {"--segment", "w", "--vector", "0x61"}, top.path + "/w.err",
                                  line, as(DRIVER_UID, DIR_GID, "")))
            << std::oct << mode << ": " << line;
        EXPECT_EQ(c.wait_exit(5000) >> 8, 1) << std::oct << mode;
        EXPECT_NE(c.errors().find("must be mode 0700, or 0750 for its group"), std::string::npos)
            << c.errors();
    }
}

}  // namespace
