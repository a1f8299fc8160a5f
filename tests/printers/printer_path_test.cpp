// Printers on paths: a file appended to, a FIFO with and without a reader, devices.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/sleep.h"
#include "printers/backends.h"
#include "tests/lpt/lpt_fixture.h"

namespace {

namespace fs = std::filesystem;

class PrinterPath : public LptTest {
  protected:
    void SetUp() override {
        LptTest::SetUp();
        dir = fs::temp_directory_path() /
              ("printer_path_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override {
        LptTest::TearDown();
        umount2((dir / "disk").c_str(), MNT_DETACH);  // left by a test that failed early
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void configure(int port, const std::string& dev) {
        std::string err;
        ASSERT_TRUE(printer_configure(port, dev, err)) << err;
        lpt_load_ports();
    }

    // Sends all of `data` through port 0 the way the main loop does, in frames.
    void print(const std::vector<uint8_t>& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            int16_t n = static_cast<int16_t>(std::min<std::size_t>(1500, data.size() - sent));
            load(0, const_cast<uint8_t*>(data.data()) + sent, n);
            while (print_left[0] > 0) lpt_pump_one();
            sent += n;
        }
    }

    fs::path dir;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + i / 997);
    return v;
}

TEST_F(PrinterPath, FileIsCreatedThenAppendedTo) {
    fs::path f = dir / "out.prn";
    configure(0, f.string());
    EXPECT_EQ(lpt_init(0), 1);
    EXPECT_EQ(lpt_ready(0), 1);
    print({'a', 'b'});
    EXPECT_EQ(slurp(f), "ab");

    configure(0, f.string());  // as a new run would
    print({'c'});
    EXPECT_EQ(slurp(f), "abc");
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// Print data is people's documents: a file printer's output is its owner's alone, whatever
// the umask, unless mode= says otherwise; a file of ours that allows more is narrowed.
TEST_F(PrinterPath, OutputIsItsOwnersAloneUnlessModeSaysOtherwise) {
    struct {
        const char* options;
        mode_t umask_then;
        mode_t before;  // 0: no file yet
        mode_t after;
    } cases[] = {
        {"", 022, 0, 0600},          {"?mode=0640", 077, 0, 0640}, {"?mode=664", 022, 0, 0664},
        {"", 022, 0644, 0600},       {"?mode=0640", 022, 0666, 0640},
    };
    for (const auto& c : cases) {
        fs::path f = dir / "out.prn";
        SCOPED_TRACE(std::string(c.options) + " before " + std::to_string(c.before));
        fs::remove(f);
        if (c.before) {
            std::ofstream(f) << "kept\n";
            fs::permissions(f, fs::perms(c.before));
        }
        mode_t old = umask(c.umask_then);
        configure(0, f.string() + c.options);
        umask(old);
        print({'o', 'k'});
        EXPECT_EQ(slurp(f), c.before ? "kept\nok" : "ok");
        EXPECT_EQ(mode_of(f), c.after) << std::oct << mode_of(f);
        printer_install(0, nullptr);
    }
}

TEST_F(PrinterPath, PdfFilesAreTheirOwnersAloneUnlessModeSaysOtherwise) {
    for (const auto& [options, mode] : {std::pair{"", 0600}, std::pair{"?mode=0640", 0640}}) {
        fs::path out = dir / ("pdf" + std::to_string(mode));
        fs::create_directory(out);
        std::string err;
        printer_options o;
        auto pdf = printer_open("pdf:" + out.string() + options, err, o);
        ASSERT_NE(pdf, nullptr) << err;
        pdf->job_begin({"lpt1 from alpha (02:00:00:00:00:a1)", "alpha"});
        mode_t old = umask(077);
        EXPECT_EQ(pdf->open(), printer_io::ok) << pdf->job_error();  // the job's file
        umask(old);
        std::size_t taken = 0;
        EXPECT_EQ(pdf->write(reinterpret_cast<const uint8_t*>("page\r\n"), 6, taken),
                  printer_io::ok);
        pdf->job_end();
        // The PDF is rendered on a worker; each poll hands on what it has made so far.
        job_state st = job_state::running;
        for (int i = 0; i < 1000 && (st = pdf->job_poll()) == job_state::running; ++i)
            usleep(10000);
        EXPECT_EQ(st, job_state::done) << pdf->job_error();
        std::vector<fs::path> files(fs::directory_iterator(out), fs::directory_iterator{});
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(mode_of(files[0]), mode_t(mode))
            << options << ": " << std::oct << mode_of(files[0]);
    }
}

TEST_F(PrinterPath, FileGetsEveryByteInOrder) {
    fs::path f = dir / "big.prn";
    configure(0, f.string());
    auto data = pattern(300000);
    print(data);
    EXPECT_EQ(slurp(f), std::string(data.begin(), data.end()));
}

// The path no longer names the file that is open: the next bytes go where it leads
// now, and the port is off while it leads nowhere.
TEST_F(PrinterPath, ARemovedOrReplacedFileIsOpenedAgain) {
    fs::path sub = dir / "sub";
    fs::create_directory(sub);
    fs::path f = sub / "out.prn";
    configure(0, f.string());
    print({'a'});
    fs::rename(f, dir / "old.prn");  // replaced: a new file of that name
    print({'b'});
    EXPECT_EQ(slurp(f), "b");
    EXPECT_EQ(slurp(dir / "old.prn"), "a");
    std::ofstream(dir / "other.prn") << "x";
    fs::rename(dir / "other.prn", f);  // another file moved over it
    print({'c'});
    EXPECT_EQ(slurp(f), "xc");
    fs::remove(f);  // removed
    print({'d'});
    EXPECT_EQ(slurp(f), "d");

    fs::remove_all(sub);  // gone, and nowhere to create it
    load(0, const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("c")), 1);
    lpt_pump_one();
    EXPECT_EQ(lpt_init(0), 0);
    EXPECT_EQ(lpt_ready(0), 0);
    fs::create_directory(sub);
    EXPECT_EQ(lpt_init(0), 1);
    EXPECT_EQ(slurp(f), "c");
}

// The main loop's poll reads the file's watch for the writes after it; a change that
// came after that poll's moment, between two writes, is still looked for by the write.
TEST_F(PrinterPath, AChangeTheMainLoopsPollSawOrDidNotSeeReachesTheNextWrite) {
    struct {
        const char* what;
        std::string before;  // what the path's new file holds before the write
    } cases[] = {{"replaced", ""}, {"moved over", "x"}, {"removed", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path f = dir / "polled.prn";
        fs::path moved = dir / "moved.prn";
        auto change = [&] {
            std::string what = c.what;
            if (what == "replaced") {
                fs::rename(f, moved);
            } else if (what == "moved over") {
                std::ofstream(dir / "other.prn") << "x";
                fs::rename(dir / "other.prn", f);
            } else {
                fs::remove(f);
            }
        };
        fs::remove(f);
        fs::remove(moved);
        configure(0, f.string());
        print({'a'});
        sleep_wait(0);
        print({'b'});
        EXPECT_EQ(slurp(f), "ab");
        change();
        sleep_wait(0);  // the poll sees it
        print({'c'});
        EXPECT_EQ(slurp(f), c.before + "c");
        if (std::string(c.what) == "replaced") {
            EXPECT_EQ(slurp(moved), "ab");
        }
        sleep_wait(0);
        print({'d'});
        change();  // after the last poll: the write looks itself
        print({'e'});
        EXPECT_EQ(slurp(f), c.before + "e");
        if (std::string(c.what) == "replaced") {
            EXPECT_EQ(slurp(moved), "cd");
        }
        printer_install(0, nullptr);
    }
}

TEST_F(PrinterPath, UnusablePathsAreRefusedWithTheReason) {
    struct {
        std::string dev, message;
    } cases[] = {
        {(dir / "no" / "such").string(),
         "open " + (dir / "no" / "such").string() + ": No such file or directory"},
        {dir.string(), dir.string() + ": not a file, FIFO or character device"},
        {"", "lpt2: no printer device given"},
    };
    for (auto& c : cases) {
        std::string err;
        EXPECT_FALSE(printer_configure(1, c.dev, err));
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(bios_lpt_base[1], 0);
    }
}

TEST_F(PrinterPath, NoneAndTheDefaultRule) {
    configure(2, (dir / "x").string());
    EXPECT_EQ(bios_lpt_base[2], 0x3BC);
    configure(2, "none");
    EXPECT_EQ(bios_lpt_base[2], 0);
    if (fs::exists("/dev/parport1")) GTEST_SKIP() << "this machine has /dev/parport1";
    std::string err;
    EXPECT_TRUE(printer_configure_default(1, err));
    EXPECT_EQ(bios_lpt_base[1], 0);
}

TEST_F(PrinterPath, CharacterDevices) {
    configure(0, "/dev/null");
    EXPECT_EQ(lpt_write_byte(0, 'x'), 1);
    EXPECT_EQ(lpt_ready(0), 1);
    // The lp driver's way of saying out of paper (ENOSPC), as /dev/full says it.
    configure(1, "/dev/full");
    EXPECT_EQ(lpt_write_byte(1, 'x'), 1);
    EXPECT_EQ(lpt_paper_out(1), 1);
    EXPECT_EQ(lpt_ready(1), 0);
    EXPECT_EQ(lpt_write_byte(1, 'y'), 0);
}

TEST_F(PrinterPath, FullDiskIsAnErrorAndNothingIsLost) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small tmpfs";
    // A mount namespace of this process alone, so the small disk never shows outside.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    fs::path disk = dir / "disk";
    fs::create_directories(disk);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128k"), 0) << std::strerror(errno);
    fs::path filler = disk / "filler";
    {
        std::ofstream f(filler, std::ios::binary);
        f << std::string(100 * 1024, 'f');
    }
    fs::path out = disk / "out.prn";
    configure(0, out.string());
    auto data = pattern(30000);  // more than the 28 KiB left on the disk
    load(0, data.data(), 30000);
    lpt_pump_one();
    EXPECT_EQ(print_left[0], 0);  // all taken into the block
    EXPECT_LT(fs::file_size(out), data.size());
    EXPECT_EQ(lpt_ready(0), 0);
    EXPECT_EQ(lpt_paper_out(0), 0);
    EXPECT_EQ(lpt_init(0), 0);

    fs::remove(filler);
    EXPECT_EQ(lpt_init(0), 1);
    EXPECT_EQ(slurp(out), std::string(data.begin(), data.end()));
    printer_install(0, nullptr);
    EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

class PrinterFifo : public PrinterPath {
  protected:
    void SetUp() override {
        PrinterPath::SetUp();
        fifo = (dir / "lp.fifo").string();
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    int reader() {
        int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }
    std::string fifo;
};

// Reads all that arrives on `fd` until `n` bytes are in or nothing comes for a while.
std::vector<uint8_t> drain(int fd, std::size_t n, int quiet_ms = 2000) {
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0) break;
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) {
            if (r < 0 && errno == EAGAIN) continue;
            break;
        }
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

TEST_F(PrinterFifo, OffWithoutAReaderOnWhenOneComes) {
    configure(0, fifo);
    EXPECT_EQ(lpt_ready(0), 0);
    EXPECT_EQ(lpt_paper_out(0), 0);
    EXPECT_EQ(lpt_write_byte(0, 'x'), 0);
    EXPECT_EQ(lpt_init(0), 0);

    int fd = reader();
    // Without an initialise the port looks again by itself, a few times a second.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (lpt_ready(0) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(lpt_ready(0), 1);
    EXPECT_EQ(lpt_write_byte(0, 'x'), 1);
    EXPECT_EQ(drain(fd, 1), std::vector<uint8_t>{'x'});
    close(fd);
}

TEST_F(PrinterFifo, ReaderGoneTurnsItOffAndTheNextReaderGetsTheRest) {
    configure(0, fifo);
    int fd = reader();
    EXPECT_EQ(lpt_init(0), 1);
    EXPECT_EQ(lpt_write_byte(0, 'a'), 1);
    EXPECT_EQ(drain(fd, 1), std::vector<uint8_t>{'a'});
    close(fd);
    EXPECT_EQ(lpt_write_byte(0, 'b'), 1);  // the write finds the reader gone
    EXPECT_EQ(lpt_ready(0), 0);

    fd = reader();
    EXPECT_EQ(lpt_init(0), 1);
    EXPECT_EQ(drain(fd, 1), std::vector<uint8_t>{'b'});
    close(fd);
}

TEST_F(PrinterFifo, BusyWhenThePipeIsFullAndEveryByteArrivesOnceInOrder) {
    configure(0, fifo);
    int fd = reader();
    ASSERT_EQ(lpt_init(0), 1);
    auto data = pattern(1 << 20);

    // Nobody reads yet: the pipe and the block fill up and the printer turns busy.
    std::size_t sent = 0;
    attention.store(1);
    while (sent < data.size()) {
        if (print_left[0] <= 0) {
            int16_t n = static_cast<int16_t>(std::min<std::size_t>(1500, data.size() - sent));
            load(0, data.data() + sent, n);
        }
        int16_t before = print_left[0];
        lpt_pump_one();
        sent += before - print_left[0];
        if (print_left[0] > 0) break;
    }
    ASSERT_LT(sent, data.size());
    EXPECT_GE(sent, PRINTER_BLOCK);
    EXPECT_EQ(lpt_ready(0), 0);
    EXPECT_EQ(lpt_paper_out(0), 0);

    std::vector<uint8_t> got;
    std::thread t([&] { got = drain(fd, data.size()); });
    attention.store(0);
    while (sent < data.size()) {
        if (print_left[0] <= 0) {
            int16_t n = static_cast<int16_t>(std::min<std::size_t>(1500, data.size() - sent));
            load(0, data.data() + sent, n);
        }
        int16_t before = print_left[0];
        lpt_pump_one();
        sent += before - print_left[0];
    }
    // The tail waits in the block until the pipe has room; the main loop comes back for it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (printer_pending() && std::chrono::steady_clock::now() < until) {
        sleep_wait(5);
        lpt_pump_all();
    }
    t.join();
    close(fd);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST_F(PrinterFifo, ClosingWaitsForTheGatheredBytes) {
    configure(0, fifo);
    int fd = reader();
    ASSERT_EQ(lpt_init(0), 1);
    auto data = pattern(200000);
    attention.store(1);
    std::size_t sent = 0;
    while (sent < data.size()) {
        int16_t n = static_cast<int16_t>(std::min<std::size_t>(1500, data.size() - sent));
        load(0, data.data() + sent, n);
        lpt_pump_one();
        sent += n - print_left[0];
        if (print_left[0] > 0) break;
    }
    ASSERT_TRUE(printer_pending());
    std::vector<uint8_t> got;
    std::thread t([&] { got = drain(fd, sent); });
    printer_close_all(5000);
    t.join();
    close(fd);
    EXPECT_EQ(got.size(), sent);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(bios_lpt_base[0], 0);
}

}  // namespace
