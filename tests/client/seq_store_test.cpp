// Keeping the last sequence numbers between runs.
#include "client/seq_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class SeqStore : public ::testing::Test {
  protected:
    void SetUp() override {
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
    std::string d = seq_store_check(dir.string());
    ASSERT_EQ(d, dir.string());
    EXPECT_FALSE(seq_load(d, self, server, 1));
    seq_save(d, self, server, 1, 0xFFFFFFFF);
    seq_save(d, self, server, 2, 7);
    EXPECT_EQ(seq_load(d, self, server, 1), 0xFFFFFFFFu);
    EXPECT_EQ(seq_load(d, self, server, 2), 7u);
    station_addr other = {0x02, 0, 0, 0, 0, 0x02};
    EXPECT_FALSE(seq_load(d, self, other, 1));
    EXPECT_FALSE(seq_load(d, other, server, 1));
    seq_save(d, self, server, 1, 12);
    EXPECT_EQ(seq_load(d, self, server, 1), 12u);
}

TEST_F(SeqStore, RefusesAFolderOthersMayEnter) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(seq_store_check(dir.string()), "");
    EXPECT_EQ(seq_store_check((dir / "missing").string()), "");
    fs::create_directory_symlink(dir, dir.string() + "-link");
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(seq_store_check(dir.string() + "-link"), "") << "a link is not the folder";
    fs::remove(dir.string() + "-link");
}

TEST_F(SeqStore, ReadsNoGarbage) {
    std::string d = seq_store_check(dir.string());
    seq_save(d, self, server, 0, 5);
    for (const auto& entry : fs::directory_iterator(dir)) {
        for (const char* text : {"", "x\n", "99999999999\n", "12"}) {
            std::ofstream(entry.path(), std::ios::trunc) << text;
            EXPECT_FALSE(seq_load(d, self, server, 0)) << text;
        }
    }
}

}  // namespace
