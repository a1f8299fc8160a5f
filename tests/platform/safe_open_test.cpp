// safe_open on a machine shared with another user: links that user planted in a
// world-writable directory are not followed, wherever on the path they stand, while the
// links of root, of the directory's owner and of directories nobody else may write are;
// files of the other user are not written; what is created has the mode asked for.
#include "platform/safe_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/shared_machine.h"

namespace {

using shared::machine;
namespace fs = std::filesystem;

const int APPEND = O_WRONLY | O_CREAT | O_APPEND;
const int TRUNCATE = O_WRONLY | O_CREAT | O_TRUNC;

class SafeOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = m.make(); !why.empty()) GTEST_SKIP() << why;
        nobody = shared::other_user();
    }
    // Writes "x" through safe_open; the error text, empty when it was written.
    std::string write_x(const fs::path& p, int flags, mode_t mode = 0600) {
        std::string err;
        int fd = safe_open(p, flags, mode, err);
        if (fd < 0) return err.empty() ? "(no reason given)" : err;
        EXPECT_EQ(::write(fd, "x", 1), 1);
        close(fd);
        return {};
    }
    machine m;
    uid_t nobody = 0;
};

TEST_F(SafeOpen, LinksOfAnotherUserInAWorldWritableDirectoryAreNotFollowed) {
    fs::path theirs_dir = m.top / "theirs";  // a sticky directory that nobody owns
    fs::create_directory(theirs_dir);
    chmod(theirs_dir.c_str(), 01777);
    ASSERT_EQ(chown(theirs_dir.c_str(), nobody, nobody), 0);
    fs::path hop = m.plain / "hop";  // root's link, on to one that nobody planted
    struct {
        const char* what;
        fs::path link, to;
        uid_t owner;
        fs::path opened;  // what is written to
        bool followed;
    } cases[] = {
        {"their link in the sticky directory", m.sticky / "cap", m.victim, nobody, m.sticky / "cap",
         false},
        {"their link in a world-writable directory without the sticky bit", m.open / "cap",
         m.victim, nobody, m.open / "cap", false},
        {"their link to a directory, in the middle of the path", m.sticky / "dir", m.plain, nobody,
         m.sticky / "dir/victim", false},
        {"their link behind a link of root's", m.sticky / "second", m.victim, nobody, hop, false},
        {"their dangling link: nothing is created", m.sticky / "new", m.plain / "created", nobody,
         m.sticky / "new", false},
        {"our own link in the sticky directory", m.sticky / "ours", m.victim, 0, m.sticky / "ours",
         true},
        {"the directory owner's link", theirs_dir / "cap", m.victim, nobody, theirs_dir / "cap",
         true},
        {"their link in a directory only root may write", m.plain / "udev", m.victim, nobody,
         m.plain / "udev", true},
    };
    machine::plant_link(hop, m.sticky / "second", 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        machine::plant_link(c.link, c.to, c.owner);
        std::string said = write_x(c.opened, APPEND);
        if (c.followed) {
            EXPECT_EQ(said, "");
            EXPECT_EQ(machine::read(m.victim), std::string(machine::VICTIM_TEXT) + "x");
        } else {
            EXPECT_NE(said.find(c.link.string() + " is a link of user " + std::to_string(nobody) +
                                " in the world-writable directory " +
                                c.link.parent_path().string() + "; not followed"),
                      std::string::npos)
                << said;
            EXPECT_EQ(said.find('\n'), std::string::npos) << "one line";
            EXPECT_EQ(machine::read(m.victim), machine::VICTIM_TEXT);
            EXPECT_FALSE(fs::exists(m.plain / "created"));
        }
        machine::plant_file(m.victim, machine::VICTIM_TEXT, 0, 0600);
        fs::remove(c.link);
    }
}

TEST_F(SafeOpen, AFileOfAnotherUserIsLeftAloneOursIsNarrowedToTheMode) {
    struct {
        const char* what;
        uid_t owner;
        mode_t before;
        int flags;
        mode_t mode;
        bool written;
        mode_t after;
    } cases[] = {
        {"theirs, open to all, truncating", nobody, 0666, TRUNCATE, 0600, false, 0666},
        {"theirs, private, appending", nobody, 0600, APPEND, 0600, false, 0600},
        {"ours, readable by all", 0, 0644, APPEND, 0600, true, 0600},
        {"ours, group-writable, with 0640 allowed", 0, 0660, APPEND, 0640, true, 0640},
        {"ours, narrower than allowed: kept", 0, 0400, APPEND, 0600, true, 0400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path f = m.sticky / "out.prn";
        machine::plant_file(f, "before\n", c.owner, c.before);
        std::string said = write_x(f, c.flags, c.mode);
        if (c.written) {
            EXPECT_EQ(said, "");
            EXPECT_EQ(machine::read(f), "before\nx");
        } else {
            EXPECT_EQ(said, "belongs to user " + std::to_string(nobody) + ", not to this one");
            EXPECT_EQ(machine::read(f), "before\n") << "not truncated before the check";
        }
        EXPECT_EQ(machine::mode_of(f), c.after) << std::oct << machine::mode_of(f);
        fs::remove(f);
    }
    // Root's own file under a second name in their directory, as a hard link planted
    // while fs.protected_hardlinks is off would put it: not truncated.
    fs::path second = m.sticky / "capture.pcap";
    fs::create_hard_link(m.victim, second);
    EXPECT_EQ(write_x(second, TRUNCATE), "has 2 names (hard links); not written to");
    EXPECT_EQ(machine::read(m.victim), machine::VICTIM_TEXT);
    fs::remove(second);
    // Their FIFO, with a reader waiting: no print data for it.
    fs::path fifo = m.sticky / "cap.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(chown(fifo.c_str(), nobody, nobody), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(write_x(fifo, O_WRONLY | O_NONBLOCK),
              "belongs to user " + std::to_string(nobody) + ", not to this one");
    char b;
    EXPECT_LE(read(reader, &b, 1), 0);
    close(reader);
}

TEST_F(SafeOpen, WhatIsCreatedHasTheModeAskedForWhateverTheUmask) {
    struct {
        mode_t umask_then, mode;
    } cases[] = {{0, 0600}, {022, 0600}, {077, 0640}, {027, 0640}};
    for (const auto& c : cases) {
        fs::path f = m.plain / ("new-" + std::to_string(c.umask_then));
        mode_t old = umask(c.umask_then);
        EXPECT_EQ(write_x(f, TRUNCATE, c.mode), "");
        umask(old);
        EXPECT_EQ(machine::mode_of(f), c.mode) << std::oct << c.umask_then;
        EXPECT_EQ(machine::read(f), "x");
    }
}

TEST_F(SafeOpen, DevicesTheirLinksAndRedirectionsOpenAsBefore) {
    // A device's link as udev makes it, relative, in a directory of root's.
    fs::create_directories(m.plain / "usb/by-id");
    machine::plant_link(m.plain / "usb/by-id/printer", "../../../../../../dev/null", 0);
    std::string relative = (m.plain / "usb/by-id/printer").string();
    for (const std::string& p : {std::string("/dev/null"), relative, std::string("/dev/stdout"),
                                 std::string("/proc/self/fd/1")}) {
        SCOPED_TRACE(p);
        std::string err;
        int fd = safe_open(p, O_WRONLY | O_APPEND, 0600, err);
        EXPECT_GE(fd, 0) << err;
        if (fd >= 0) close(fd);
    }
    // The errors of open(2) keep their errno, which callers tell apart.
    std::string err;
    EXPECT_EQ(safe_open((m.plain / "none/x").string(), APPEND, 0600, err), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(err, std::strerror(ENOENT));
    ASSERT_EQ(mkfifo((m.plain / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(safe_open((m.plain / "fifo").string(), O_WRONLY | O_NONBLOCK, 0600, err), -1);
    EXPECT_EQ(errno, ENXIO) << "a FIFO without a reader";
    // A relative path walks from the working directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(m.plain.c_str()), 0);
    EXPECT_EQ(write_x("usb/../rel.txt", APPEND), "");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(machine::read(m.plain / "rel.txt"), "x");
}

}  // namespace
