// The spool's job files: what is appended comes back, a torn or damaged tail is cut
// off when loaded, as are the zeroes a killed server grew the file by, a damaged record
// in the middle is stepped over, the mark survives, and data reads back from any offset.
#include "spool/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const uint8_t OWNER[6] = {2, 0, 0, 0, 0, 0xA1};

class SpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/tv-spool-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = std::string(t) + "/spool";
        ASSERT_EQ(spool_prepare(dir), "");
    }
    void TearDown() override {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
        fs::remove_all(fs::path(dir).parent_path());
    }

    std::string data(const spool_job& j, uint64_t from) {
        spool_cursor c;
        std::string out, err;
        uint8_t buf[700];
        for (;;) {
            long n = spool_read(j, c, from, buf, sizeof buf, err);
            EXPECT_GE(n, 0) << err;
            if (n <= 0) return out;
            out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
            from += static_cast<uint64_t>(n);
        }
    }

    // A job of three frames: "alpha" (seq 5), "" (6), "bravo-charlie" (7).
    spool_job three_frames() {
        spool_job j;
        EXPECT_EQ(spool_create(dir, 1, 42, OWNER, "alpha", j), "");
        EXPECT_EQ(spool_append(j, 5, reinterpret_cast<const uint8_t*>("alpha"), 5), "");
        EXPECT_EQ(spool_append(j, 6, nullptr, 0), "");
        EXPECT_EQ(spool_append(j, 7, reinterpret_cast<const uint8_t*>("bravo-charlie"), 13), "");
        return j;
    }

    // Whether the spool maps its files in `dir`: on the file systems that store in place.
    bool maps_here() {
        struct statfs st;
        return statfs(dir.c_str(), &st) == 0 &&
               (st.f_type == EXT4_SUPER_MAGIC || st.f_type == XFS_SUPER_MAGIC ||
                st.f_type == TMPFS_MAGIC);
    }

    // Mounts of this test process's own (and its children's); empty, or why there are none.
    std::string private_mounts() {
        if (geteuid() != 0) return "needs root: a mount namespace of its own";
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("cannot make a mount namespace: ") + std::strerror(errno);
        }
        return {};
    }

    std::string dir;
    bool mounted = false;  // a file system of the test's own at `dir`
};

TEST_F(SpoolTest, WhatIsAppendedLoadsBackWithItsMark) {
    spool_job j = three_frames();
    ASSERT_EQ(spool_mark(j, 7), "");
    struct stat st;
    ASSERT_EQ(stat(j.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    spool_close(j);

    auto files = spool_list(dir, 1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(spool_list(dir, 0).empty());
    spool_job k;
    ASSERT_EQ(spool_load(files[0], k), "");
    EXPECT_EQ(k.port, 1);
    EXPECT_EQ(k.number, 42u);
    EXPECT_EQ(k.name, "alpha");
    EXPECT_EQ(std::memcmp(k.owner, OWNER, 6), 0);
    EXPECT_EQ(k.data, 18u);
    EXPECT_EQ(k.records, 3u);
    EXPECT_EQ(k.last_seq, 7u);
    EXPECT_EQ(k.mark, 7u);
    EXPECT_EQ(data(k, 0), "alphabravo-charlie");
    EXPECT_EQ(data(k, 7), "avo-charlie") << "read from the mark";
    EXPECT_FALSE(k.ended);

    // The station's end of the job: an empty record, which adds no data.
    ASSERT_EQ(spool_append(k, 8, nullptr, 0), "");
    EXPECT_TRUE(k.ended);
    spool_close(k);
    spool_job e;
    ASSERT_EQ(spool_load(files[0], e), "");
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.records, 4u);
    EXPECT_EQ(e.last_seq, 8u);
    EXPECT_EQ(data(e, 0), "alphabravo-charlie");
    spool_remove(e);
    EXPECT_TRUE(spool_list(dir, 1).empty());
}

// A crash in the middle of an append leaves a tail that was never acknowledged.
TEST_F(SpoolTest, TornOrDamagedTailIsCutOff) {
    struct damage {
        const char* name;
        long cut;      // bytes cut off the end (0: none)
        long flip_at;  // byte flipped counted from the end (0: none)
    };
    const damage cases[] = {
        {"cut in the data", 4, 0},
        {"cut in the record head", 13 + 10, 0},
        {"flipped data byte", 0, 2},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.name);
        spool_job j = three_frames();
        std::string path = j.path;
        off_t size = static_cast<off_t>(j.file_size);
        spool_close(j);
        if (c.cut != 0) {
            ASSERT_EQ(truncate(path.c_str(), size - c.cut), 0);
        }
        if (c.flip_at != 0) {
            int fd = open(path.c_str(), O_RDWR);
            uint8_t b;
            ASSERT_EQ(pread(fd, &b, 1, size - c.flip_at), 1);
            b ^= 0x40;
            ASSERT_EQ(pwrite(fd, &b, 1, size - c.flip_at), 1);
            close(fd);
        }
        spool_job k;
        ASSERT_EQ(spool_load(path, k), "");
        EXPECT_EQ(k.records, 2u);
        EXPECT_EQ(k.last_seq, 6u);
        EXPECT_EQ(data(k, 0), "alpha");
        // The next append goes where the good records end.
        ASSERT_EQ(spool_append(k, 7, reinterpret_cast<const uint8_t*>("xy"), 2), "");
        spool_close(k);
        spool_job again;
        ASSERT_EQ(spool_load(path, again), "");
        EXPECT_EQ(data(again, 0), "alphaxy");
        spool_remove(again);
    }
}

// A record damaged where it lies, with good ones after it: it is stepped over, the next
// is found by its magic, and the rest of the job is kept, also when read from a mark
// behind the damage.
TEST_F(SpoolTest, ADamagedRecordInTheMiddleIsSteppedOver) {
    struct damage {
        const char* name;
        std::size_t at;  // byte of the second record flipped: head or data
    };
    const damage cases[] = {{"its magic", 1}, {"its length", 8}, {"its CRC", 13}, {"a data byte", 20}};
    for (const damage& c : cases) {
        SCOPED_TRACE(c.name);
        spool_job j;
        ASSERT_EQ(spool_create(dir, 0, 9, OWNER, "alpha", j), "");
        const std::string parts[] = {std::string(300, 'a'), std::string(200, 'b'),
                                     std::string(100, 'c'), "TVR1 in the data"};
        uint32_t seq = 30;
        for (const std::string& p : parts) {
            ASSERT_EQ(spool_append(j, seq++, reinterpret_cast<const uint8_t*>(p.data()), p.size()),
                      "");
        }
        ASSERT_EQ(spool_mark(j, 350), "");  // past the damage: the printer had some of it
        std::string path = j.path;
        spool_close(j);
        int fd = open(path.c_str(), O_RDWR);
        off_t second = static_cast<off_t>(SPOOL_HEADER + SPOOL_RECORD_HEAD + 300 + c.at);
        uint8_t b;
        ASSERT_EQ(pread(fd, &b, 1, second), 1);
        b ^= 0x10;
        ASSERT_EQ(pwrite(fd, &b, 1, second), 1);
        close(fd);

        spool_job k;
        ASSERT_EQ(spool_load(path, k), "");
        EXPECT_EQ(k.gaps.size(), 1u);
        EXPECT_EQ(k.lost, 200u);
        EXPECT_EQ(k.records, 3u);
        EXPECT_EQ(k.last_seq, 33u);
        EXPECT_EQ(data(k, 0), parts[0] + parts[2] + parts[3]);
        // The mark was 50 bytes into the damaged record: the printer goes on behind it.
        EXPECT_EQ(k.mark, 300u);
        EXPECT_EQ(data(k, k.mark), parts[2] + parts[3]);
        spool_remove(k);
    }
}

// What the printer has taken goes back to the disk as it goes; a restart finds the job
// where its data now begins and reads on from the mark as before.
TEST_F(SpoolTest, WhatThePrinterTookIsGivenBackAndTheRestLoads) {
    spool_job j;
    ASSERT_EQ(spool_create(dir, 2, 77, OWNER, "alpha", j), "");
    std::string all;
    for (uint32_t i = 0; i < 400; ++i) {
        std::string frame(1400, static_cast<char>('A' + i % 26));
        frame += std::to_string(i);
        all += frame;
        ASSERT_EQ(spool_append(j, 100 + i, reinterpret_cast<const uint8_t*>(frame.data()),
                               frame.size()),
                  "");
    }
    struct stat before, after;
    ASSERT_EQ(fstat(j.fd, &before), 0);
    EXPECT_EQ(spool_give_back(j), 0u) << "nothing taken yet, nothing given";
    const uint64_t taken = 300000;
    ASSERT_EQ(spool_mark(j, taken), "");
    uint64_t given = spool_give_back(j);
    EXPECT_GT(given, taken - 2 * SPOOL_STEP);
    EXPECT_LE(spool_first(j), taken);
    ASSERT_EQ(fstat(j.fd, &after), 0);
    // Less the two blocks the hole's ends cut into, and one the file's extent tree may
    // take once its extents (allocated ahead, some written back) no longer fit the inode.
    EXPECT_LT(after.st_blocks * 512, before.st_blocks * 512 - static_cast<long>(given) + 3 * 4096)
        << "the disk got the bytes back";
    EXPECT_EQ(data(j, taken), all.substr(taken));
    std::string path = j.path;
    spool_close(j);

    spool_job k;
    ASSERT_EQ(spool_load(path, k), "");
    EXPECT_TRUE(k.gaps.empty()) << "the hole is not damage";
    EXPECT_EQ(k.data, all.size());
    EXPECT_EQ(k.last_seq, 499u);
    EXPECT_EQ(k.mark, taken);
    EXPECT_EQ(spool_first(k), spool_first(j));
    EXPECT_EQ(data(k, k.mark), all.substr(taken));
    spool_remove(k);
}

// A killed server leaves its job file grown ahead: zeroes behind the records, perhaps with
// the start of a record it was writing when it died. The file loads to exactly the
// records, the zeroes are no damage, and a closed file ends where its records do.
TEST_F(SpoolTest, ZeroesGrownAheadAreTheEndOfAKilledServersFile) {
    struct left {
        const char* name;
        std::size_t frames;    // of 1401 bytes each, behind the three of three_frames()
        std::size_t torn_len;  // bytes of a torn record behind them (0: none)
    };
    const left cases[] = {
        {"three small frames", 0, 0},
        {"over several grows", 600, 0},
        {"a record head alone", 0, SPOOL_RECORD_HEAD},
        {"a record torn in its data", 600, SPOOL_RECORD_HEAD + 700},
    };
    for (const left& c : cases) {
        SCOPED_TRACE(c.name);
        spool_job j = three_frames();
        std::string all = "alphabravo-charlie";
        for (std::size_t i = 0; i < c.frames; ++i) {
            std::string frame(1401, static_cast<char>('a' + i % 26));
            all += frame;
            ASSERT_EQ(spool_append(j, static_cast<uint32_t>(8 + i),
                                   reinterpret_cast<const uint8_t*>(frame.data()), frame.size()),
                      "");
        }
        std::string path = j.path;
        uint64_t records = j.records, end = j.file_size;
        struct stat st;
        ASSERT_EQ(fstat(j.fd, &st), 0);
        ASSERT_GT(static_cast<uint64_t>(st.st_size), end + 1400) << "grown ahead";
        std::string tail(static_cast<std::size_t>(st.st_size) - end, '\1');
        ASSERT_EQ(pread(j.fd, tail.data(), tail.size(), static_cast<off_t>(end)),
                  static_cast<ssize_t>(tail.size()));
        EXPECT_EQ(tail, std::string(tail.size(), '\0'));
        if (c.torn_len != 0) {
            // The record the server was writing: its head says 1400 bytes, a few came.
            std::string frame(1400, 'T');
            uint32_t crc = spool_crc32(reinterpret_cast<const uint8_t*>(frame.data()), 1400);
            uint8_t head[SPOOL_RECORD_HEAD] = {'T', 'V', 'R', '1', 99, 0, 0, 0, 0x78, 0x05, 0, 0};
            std::memcpy(head + 12, &crc, 4);  // little-endian, as the spool writes it
            std::string torn(reinterpret_cast<char*>(head), sizeof head);
            torn += frame;
            torn.resize(c.torn_len);
            ASSERT_EQ(pwrite(j.fd, torn.data(), torn.size(), static_cast<off_t>(end)),
                      static_cast<ssize_t>(torn.size()));
        }
        close(j.fd);  // as a SIGKILL leaves it: no spool_close

        spool_job k;
        ASSERT_EQ(spool_load(path, k), "");
        EXPECT_TRUE(k.gaps.empty()) << "zeroes are no damage";
        EXPECT_EQ(k.lost, 0u);
        EXPECT_EQ(k.records, records);
        EXPECT_EQ(k.file_size, end);
        EXPECT_EQ(data(k, 0), all);
        ASSERT_EQ(fstat(k.fd, &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), end);
        // Appending goes on where the records end, and a closed file has no zeroes.
        ASSERT_EQ(spool_append(k, 1000, reinterpret_cast<const uint8_t*>("xy"), 2), "");
        spool_close(k);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), end + SPOOL_RECORD_HEAD + 2);
        spool_job again;
        ASSERT_EQ(spool_load(path, again), "");
        EXPECT_EQ(data(again, 0), all + "xy");
        EXPECT_TRUE(again.gaps.empty());
        spool_remove(again);
    }
}

// A loaded file ends anywhere: the first grow may have more than a step to fill, here
// from just short of a step's end to the end of the next one.
TEST_F(SpoolTest, AGrowFromWhereALoadedFileEndsIsAllZeroes) {
    spool_job j;
    ASSERT_EQ(spool_create(dir, 0, 11, OWNER, "alpha", j), "");
    const std::size_t len = (SPOOL_GROW - 100 - SPOOL_HEADER) / 4 - SPOOL_RECORD_HEAD;
    std::string frame(len, 'g'), all;
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(spool_append(j, i, reinterpret_cast<const uint8_t*>(frame.data()), len), "");
        all += frame;
    }
    ASSERT_EQ(j.file_size, SPOOL_GROW - 100);
    std::string path = j.path;
    spool_close(j);
    spool_job k;
    ASSERT_EQ(spool_load(path, k), "");
    std::string last(1493, 'h');
    ASSERT_EQ(spool_append(k, 4, reinterpret_cast<const uint8_t*>(last.data()), last.size()), "");
    all += last;
    struct stat st;
    ASSERT_EQ(fstat(k.fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 2 * SPOOL_GROW);
    std::string tail(static_cast<std::size_t>(st.st_size) - k.file_size, '\1');
    ASSERT_EQ(pread(k.fd, tail.data(), tail.size(), static_cast<off_t>(k.file_size)),
              static_cast<ssize_t>(tail.size()));
    EXPECT_EQ(tail.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(data(k, 0), all);
    spool_remove(k);
}

// A frame whose bytes say where it belongs: its sequence number and its offset in it.
std::string frame_of(uint32_t seq, std::size_t len) {
    std::string f(len, '\0');
    for (std::size_t i = 0; i < len; ++i) f[i] = static_cast<char>(seq * 31 + i * 7 + 1);
    return f;
}

// How many of this process's mappings are of the file at `path` (also once removed).
int mappings_of(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);) n += line.find(path) != std::string::npos;
    return n;
}

// Frame lengths whose records, from a new file on, meet the ends of the first three grow
// steps (where the mapping ends and the next begins) in each way: a record that ends just
// at one, one of the longest that straddles one, and one whose head alone straddles one.
std::vector<std::size_t> across_the_windows() {
    std::vector<std::size_t> lens;
    uint64_t end = SPOOL_HEADER;
    auto add = [&](std::size_t len) {
        lens.push_back(len);
        end += SPOOL_RECORD_HEAD + len;
    };
    while (end + 2 * SPOOL_RECORD_HEAD + 1493 <= SPOOL_GROW) add(1493);
    add(SPOOL_GROW - end - SPOOL_RECORD_HEAD);  // ends where the first step does
    while (end + SPOOL_RECORD_HEAD + 1493 <= 2 * SPOOL_GROW - 30000) add(1493);
    add(65535);  // straddles the second step's end by some 35 KB
    add(1);
    add(17);
    while (end + SPOOL_RECORD_HEAD + 1493 <= 3 * SPOOL_GROW - 8 - SPOOL_RECORD_HEAD - 1) add(1493);
    add(3 * SPOOL_GROW - 8 - end - SPOOL_RECORD_HEAD);  // leaves 8 bytes to the third's end
    add(1493);                                          // so this head straddles it
    for (int i = 0; i < 20; ++i) add(1000 + i);
    return lens;
}

// Appends go into the mapped zeroes grown ahead, a new mapping from each grow on: what
// was copied there reads back exactly, while the job is open and once loaded, including
// records at and across the ends of the mappings.
TEST_F(SpoolTest, RecordsAcrossTheMappedStepsReadBackExactly) {
    if (!maps_here()) GTEST_SKIP() << dir << " is on a file system the spool does not map";
    spool_job j;
    ASSERT_EQ(spool_create(dir, 2, 5150, OWNER, "windows", j), "");
    std::string all;
    bool ends_at_step = false, straddles = false, head_straddles = false;
    uint32_t seq = 700;
    for (std::size_t len : across_the_windows()) {
        std::string f = frame_of(seq, len);
        uint64_t start = j.file_size, end = start + SPOOL_RECORD_HEAD + len;
        ASSERT_EQ(spool_append(j, seq++, reinterpret_cast<const uint8_t*>(f.data()), len), "");
        ASSERT_EQ(j.file_size, end);
        ASSERT_NE(j.map, nullptr) << "appended through the mapping";
        all += f;
        ends_at_step |= end == SPOOL_GROW;
        straddles |= start < 2 * SPOOL_GROW && end > 2 * SPOOL_GROW && len == 65535;
        head_straddles |= start == 3 * SPOOL_GROW - 8;
    }
    EXPECT_TRUE(ends_at_step && straddles && head_straddles) << "the plan meets each case";
    EXPECT_EQ(data(j, 0), all) << "the copies are in the file";
    EXPECT_EQ(data(j, 300000), all.substr(300000));
    struct stat st;
    ASSERT_EQ(fstat(j.fd, &st), 0);
    std::string tail(static_cast<std::size_t>(st.st_size) - j.file_size, '\1');
    ASSERT_EQ(pread(j.fd, tail.data(), tail.size(), static_cast<off_t>(j.file_size)),
              static_cast<ssize_t>(tail.size()));
    EXPECT_EQ(tail.find_first_not_of('\0'), std::string::npos) << "nothing stored past the end";
    EXPECT_EQ(mappings_of(j.path), 1) << "one step mapped at a time";
    ASSERT_EQ(spool_append(j, seq, nullptr, 0), "");
    EXPECT_EQ(j.map, nullptr);
    EXPECT_EQ(mappings_of(j.path), 0) << "an ended job keeps no mapping";
    uint64_t records = j.records, end = j.file_size;
    std::string path = j.path;
    spool_close(j);

    spool_job k;
    ASSERT_EQ(spool_load(path, k), "");
    EXPECT_TRUE(k.gaps.empty());
    EXPECT_EQ(k.records, records);
    EXPECT_EQ(k.file_size, end);
    EXPECT_EQ(k.last_seq, seq);
    EXPECT_TRUE(k.ended);
    EXPECT_EQ(data(k, 0), all);
    spool_remove(k);

    // Nor does a job removed or closed while mapped: the mapping would keep its file.
    for (bool remove : {true, false}) {
        spool_job r;
        ASSERT_EQ(spool_create(dir, 2, 5151 + remove, OWNER, "windows", r), "");
        ASSERT_EQ(spool_append(r, 1, reinterpret_cast<const uint8_t*>("x"), 1), "");
        std::string p = r.path;
        EXPECT_EQ(mappings_of(p), 1);
        if (remove)
            spool_remove(r);
        else
            spool_close(r);
        EXPECT_EQ(mappings_of(p), 0) << (remove ? "removed" : "closed");
    }
}

// Where the kernel will not map the file, appends are written; the file comes out the
// same byte for byte, also when the refusal begins in the middle of the job. The refusal
// is the kernel's own: a descriptor open for writing only cannot be mapped.
TEST_F(SpoolTest, AFileThatCannotBeMappedIsWrittenTheSame) {
    if (!maps_here()) GTEST_SKIP() << dir << " is on a file system the spool does not map";
    struct refusal {
        const char* name;
        long from;  // the descriptor becomes write-only before this record (-1: never)
    };
    const refusal cases[] = {
        {"mapped", -1}, {"refused from the start", 0}, {"refused from the second step on", 200}};
    const std::vector<std::size_t> lens = across_the_windows();
    std::string all;
    for (std::size_t i = 0; i < lens.size(); ++i)
        all += frame_of(static_cast<uint32_t>(i), lens[i]);
    std::string first;
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sub = dir + "/" + std::to_string(c.from + 1);
        ASSERT_EQ(spool_prepare(sub), "");
        spool_job j;
        ASSERT_EQ(spool_create(sub, 1, 6464, OWNER, "refused", j), "");
        for (std::size_t i = 0; i < lens.size(); ++i) {
            if (static_cast<long>(i) == c.from) {
                int w = open(j.path.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(w, 0);
                ASSERT_EQ(dup2(w, j.fd), j.fd);
                close(w);
            }
            std::string f = frame_of(static_cast<uint32_t>(i), lens[i]);
            ASSERT_EQ(spool_append(j, static_cast<uint32_t>(i),
                                   reinterpret_cast<const uint8_t*>(f.data()), f.size()),
                      "");
            if (i == lens.size() / 2) {
                ASSERT_EQ(spool_mark(j, 123456), "");
            }
        }
        EXPECT_EQ(j.map == nullptr, c.from >= 0);
        std::string path = j.path;
        spool_close(j);
        std::string file;
        {
            std::ifstream in(path, std::ios::binary);
            file.assign(std::istreambuf_iterator<char>(in), {});
        }
        if (first.empty())
            first = file;
        else
            EXPECT_TRUE(file == first) << "differs from the mapped job's file";
        spool_job k;
        ASSERT_EQ(spool_load(path, k), "");
        EXPECT_TRUE(k.gaps.empty());
        EXPECT_EQ(k.mark, 123456u);
        EXPECT_EQ(data(k, 0), all);
        spool_remove(k);
    }
}

// A server killed while it appends through the mapping: every record acknowledged (here
// through a pipe, after its append returned) is in the file the next run loads, whatever
// the child was doing when the signal came.
TEST_F(SpoolTest, AKilledAppenderLosesNoAcknowledgedRecord) {
    if (!maps_here()) GTEST_SKIP() << dir << " is on a file system the spool does not map";
    const int kill_after[] = {1, 170, 700};  // acknowledgements read: at, by, past a grow
    for (int after : kill_after) {
        SCOPED_TRACE(after);
        int acks[2];
        ASSERT_EQ(pipe(acks), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(acks[0]);
            spool_job j;
            if (!spool_create(dir, 0, static_cast<uint64_t>(after), OWNER, "killed", j).empty())
                _exit(2);
            for (uint32_t seq = 1; seq <= 5000; ++seq) {
                std::string f = frame_of(seq, 1493 - seq % 7);
                if (!spool_append(j, seq, reinterpret_cast<const uint8_t*>(f.data()), f.size())
                         .empty())
                    _exit(2);
                if (j.map == nullptr) _exit(3);  // not the path under test
                if (write(acks[1], &seq, sizeof seq) != sizeof seq) _exit(4);
            }
            pause();
            _exit(5);
        }
        close(acks[1]);
        uint32_t acked = 0, seq;
        int read_acks = 0;
        while (read_acks < after && read(acks[0], &seq, sizeof seq) == sizeof seq) {
            acked = seq;
            ++read_acks;
        }
        kill(child, SIGKILL);
        int status;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended by itself: " << status;
        while (read(acks[0], &seq, sizeof seq) == sizeof seq) acked = seq;  // sent before it died
        close(acks[0]);
        ASSERT_GE(acked, static_cast<uint32_t>(after));

        auto files = spool_list(dir, 0);
        ASSERT_EQ(files.size(), 1u);
        spool_job k;
        ASSERT_EQ(spool_load(files[0], k), "");
        EXPECT_TRUE(k.gaps.empty());
        EXPECT_GE(k.records, acked) << "every acknowledged record is there";
        EXPECT_LE(k.records, acked + 1u) << "and at most the one being acknowledged";
        std::string all;
        for (uint32_t s = 1; s <= k.records; ++s) all += frame_of(s, 1493 - s % 7);
        EXPECT_TRUE(data(k, 0) == all);
        spool_remove(k);
    }
}

// What the printer took is given back as a hole while the mapping still covers it; the
// appends behind the hole go on through the mapping and read back exactly.
TEST_F(SpoolTest, AHoleGivenBackInsideTheMappingLeavesTheRestWhole) {
    if (!maps_here()) GTEST_SKIP() << dir << " is on a file system the spool does not map";
    spool_job j;
    ASSERT_EQ(spool_create(dir, 1, 880, OWNER, "hole", j), "");
    std::string all;
    uint32_t seq = 40;
    auto append = [&](int frames) {
        for (int i = 0; i < frames; ++i, ++seq) {
            std::string f = frame_of(seq, 1490);
            ASSERT_EQ(spool_append(j, seq, reinterpret_cast<const uint8_t*>(f.data()), f.size()),
                      "");
            all += f;
        }
    };
    append(100);
    ASSERT_NE(j.map, nullptr);
    ASSERT_EQ(j.map_at, 0u);
    const uint64_t taken = j.data - 2000;
    ASSERT_EQ(spool_mark(j, taken), "");
    ASSERT_GT(spool_give_back(j), SPOOL_STEP);
    ASSERT_LT(j.given_file, j.map_at + j.map_len) << "the hole lies in the mapping";
    append(200);  // on in the same mapping, then in the next step's
    ASSERT_GT(j.map_at, 0u);
    EXPECT_EQ(data(j, taken), all.substr(taken));
    std::string path = j.path;
    spool_close(j);
    spool_job k;
    ASSERT_EQ(spool_load(path, k), "");
    EXPECT_TRUE(k.gaps.empty());
    EXPECT_EQ(k.data, all.size());
    EXPECT_EQ(data(k, k.mark), all.substr(taken));
    spool_remove(k);
}

// A full disk: the grow that fails takes the mapping with it, the append reports the
// error as a write does, and once there is room again appends are written and, after the
// next grow, mapped again. Nothing acknowledged is lost, nothing half-written kept.
TEST_F(SpoolTest, AFullDiskEndsTheMappingAndIsReported) {
    if (std::string why = private_mounts(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0)
        << std::strerror(errno);
    mounted = true;
    // Room for three grow steps of the job, not four.
    std::string filler = dir + "/filler";
    {
        std::ofstream out(filler, std::ios::binary);
        out << std::string(1200 * 1024, 'f');
    }
    spool_job j;
    ASSERT_EQ(spool_create(dir, 0, 31, OWNER, "full", j), "");
    std::string all, e;
    uint32_t seq = 1;
    bool mapped = false;
    for (; seq < 1000; ++seq) {
        std::string f = frame_of(seq, 1493);
        e = spool_append(j, seq, reinterpret_cast<const uint8_t*>(f.data()), f.size());
        if (!e.empty()) break;
        mapped |= j.map != nullptr;
        all += f;
    }
    EXPECT_TRUE(mapped);
    EXPECT_EQ(e, "write " + j.path + ": No space left on device");
    EXPECT_EQ(j.map, nullptr);
    EXPECT_EQ(data(j, 0), all);
    struct stat st;
    ASSERT_EQ(fstat(j.fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), j.file_size) << "cut back to the records";

    ASSERT_EQ(unlink(filler.c_str()), 0);  // room again
    for (int i = 0; i < 400 && j.map == nullptr; ++i, ++seq) {
        std::string f = frame_of(seq, 1493);
        ASSERT_EQ(spool_append(j, seq, reinterpret_cast<const uint8_t*>(f.data()), f.size()), "");
        all += f;
    }
    EXPECT_NE(j.map, nullptr) << "mapped again after the next grow";
    std::string path = j.path;
    spool_close(j);
    spool_job k;
    ASSERT_EQ(spool_load(path, k), "");
    EXPECT_TRUE(k.gaps.empty());
    EXPECT_EQ(k.last_seq, seq - 1);
    EXPECT_EQ(data(k, 0), all);
    spool_remove(k);
}

// On a file system that is not known to store in place (here an overlay, whose files may
// lie on any other), appends are written, and read back exactly.
TEST_F(SpoolTest, AFileSystemNotKnownToStoreInPlaceIsWritten) {
    if (std::string why = private_mounts(); !why.empty()) GTEST_SKIP() << why;
    std::string base = fs::path(dir).parent_path().string();
    for (const char* d : {"/lower", "/upper", "/work"})
        ASSERT_EQ(mkdir((base + d).c_str(), 0700), 0);
    std::string options =
        "lowerdir=" + base + "/lower,upperdir=" + base + "/upper,workdir=" + base + "/work";
    if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0)
        GTEST_SKIP() << "cannot mount an overlay: " << std::strerror(errno);
    mounted = true;
    spool_job j;
    ASSERT_EQ(spool_create(dir, 1, 7007, OWNER, "overlay", j), "");
    std::string all;
    uint32_t seq = 0;
    for (std::size_t len : across_the_windows()) {
        std::string f = frame_of(seq, len);
        ASSERT_EQ(spool_append(j, seq++, reinterpret_cast<const uint8_t*>(f.data()), len), "");
        all += f;
    }
    EXPECT_EQ(j.map, nullptr);
    EXPECT_EQ(mappings_of(j.path), 0);
    EXPECT_EQ(data(j, 0), all);
    std::string path = j.path;
    spool_close(j);
    spool_job k;
    ASSERT_EQ(spool_load(path, k), "");
    EXPECT_TRUE(k.gaps.empty());
    EXPECT_EQ(data(k, 0), all);
    spool_remove(k);
}

TEST_F(SpoolTest, AFileOfSomethingElseIsRefused) {
    std::string path = dir + "/lpt1-0000000001.job";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(
        write(fd, "not a job file at all, not at all, no.......................................",
              77),
        77);
    close(fd);
    spool_job k;
    EXPECT_EQ(spool_load(path, k), path + ": not a job file of this spool");
}

TEST_F(SpoolTest, ADirectoryThatIsNoDirectoryIsAnError) {
    std::string file = dir + "/plain";
    close(open(file.c_str(), O_WRONLY | O_CREAT, 0600));
    EXPECT_EQ(spool_prepare(file), file + ": not a directory");
    EXPECT_NE(spool_prepare(file + "/below"), "");
}

TEST(SpoolCrc, KnownValue) {
    EXPECT_EQ(spool_crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
}

// The CRC bit by bit, as the polynomial defines it.
uint32_t crc_by_bits(const uint8_t* p, std::size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// Frames of every size the spool takes, at any alignment, against the definition.
TEST(SpoolCrc, EveryLengthAndAlignmentAgreesWithTheDefinition) {
    std::vector<uint8_t> buf(65535 + 16);
    uint32_t x = 0x2545F491;
    for (uint8_t& b : buf) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    const std::size_t lengths[] = {0,  1,  15, 16, 17,  63,   64,   65,   79,    80,
                                   127, 128, 129, 1493, 1500, 4096, 4099, 65520, 65535};
    for (std::size_t n : lengths) {
        for (std::size_t at = 0; at < 16; at += 5) {
            EXPECT_EQ(spool_crc32(buf.data() + at, n), crc_by_bits(buf.data() + at, n))
                << n << " bytes at offset " << at;
        }
    }
}

}  // namespace
