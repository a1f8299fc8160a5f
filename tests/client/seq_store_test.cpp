// Keeping the last sequence numbers between runs.
#include "client/seq_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Saves and loads sequence numbers in a folder made afresh for each test and removed afterwards.
// The folder gets owner-only permissions because seq_store_check refuses any that others may
// enter. The tests cover what a number is kept under, which folders are refused, and what loading
// makes of damaged files.
class SeqStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep parallel runs and other tests out of this
        // folder.
        dir = fs::temp_directory_path() /
              ("seq-store-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    station_addr self = {0x02, 0, 0, 0, 0, 0x10};
    station_addr server = {0x02, 0, 0, 0, 0, 0x01};
};

TEST_F(SeqStore, KeepsOneNumberPerServerAndPort) {
    std::string d = dir.string(), err;
    ASSERT_TRUE(seq_store_check(d, err)) << err;
    EXPECT_FALSE(seq_load(d, self, server, 1));
    // The largest 32-bit value must come back as a number and not be taken for "nothing stored".
    seq_save(d, self, server, 1, 0xFFFFFFFF);
    seq_save(d, self, server, 2, 7);
    EXPECT_EQ(seq_load(d, self, server, 1), 0xFFFFFFFFu);
    EXPECT_EQ(seq_load(d, self, server, 2), 7u);
    station_addr other = {0x02, 0, 0, 0, 0, 0x02};
    EXPECT_FALSE(seq_load(d, self, other, 1));
    // The client's own address is part of the key, along with the server and the port.
    EXPECT_FALSE(seq_load(d, other, server, 1));
    seq_save(d, self, server, 1, 12);
    EXPECT_EQ(seq_load(d, self, server, 1), 12u);
}

TEST_F(SeqStore, RefusesAFolderOthersMayEnter) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    std::string err;
    EXPECT_FALSE(seq_store_check(dir.string(), err));
    EXPECT_NE(err.find("not this user's alone"), std::string::npos) << err;
    EXPECT_FALSE(seq_store_check((dir / "missing").string(), err));
    EXPECT_NE(err.find("lstat "), std::string::npos) << err;
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    fs::create_directory_symlink(dir, dir.string() + "-link");
    // With the permissions in order again, only the link itself is left as a reason to refuse.
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_FALSE(seq_store_check(dir.string() + "-link", err)) << "a link is not the folder";
    EXPECT_NE(err.find("not a folder"), std::string::npos) << err;
    // The link lies beside the folder, not in it, so TearDown would leave it behind.
    fs::remove(dir.string() + "-link");
}

TEST_F(SeqStore, ReadsNoGarbage) {
    std::string d = dir.string(), err;
    ASSERT_TRUE(seq_store_check(d, err)) << err;
    seq_save(d, self, server, 0, 5);
    for (const auto& entry : fs::directory_iterator(dir)) {
        // Nothing, no digits, a number above 4294967295, and digits without the closing newline,
        // as a write cut short would leave them.
        for (const char* text : {"", "x\n", "99999999999\n", "12"}) {
            std::ofstream(entry.path(), std::ios::trunc) << text;
            EXPECT_FALSE(seq_load(d, self, server, 0)) << text;
        }
    }
}

}  // namespace
