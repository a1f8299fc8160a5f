// The pcap writer and the capturing attachment, on files and FIFOs of a directory of
// the test's own.
#include "attach/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pcap_file.h"
#include "attach/capture_attachment.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A path that cannot be opened yields an empty string, which read_pcap() then refuses with a
// reason ("0 bytes"), so a missing capture shows up as a failed check on `ok` and not as a crash.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A frame of `n` bytes whose first byte numbers it.
std::string frame(uint8_t id, std::size_t n) {
    // `n` must be at least 1, since the id replaces the first filler byte.
    std::string f(n, char(0x5A));
    f[0] = char(id);
    return f;
}

// Without `t` the record carries no time of the test's choosing, so only tests that pass one can
// check the seconds and microseconds.
void record(capture& c, const std::string& f, std::optional<capture_time> t = {}) {
    c.record(reinterpret_cast<const uint8_t*>(f.data()), f.size(), t);
}

// The directory name holds the process id, so test processes running side by side do not share
// files. Tests within one process get the same path again, which works because TearDown() removes
// the whole tree.
class Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("capture-test-" + std::to_string(getpid()));
        fs::create_directories(dir);
        // Writing to a FIFO whose reader has closed raises SIGPIPE, and its default action would
        // end the test process. Ignored, the signal leaves write() to fail with EPIPE instead.
        signal(SIGPIPE, SIG_IGN);  // as pktdrv and lanctl do
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(Capture, RecordsWaitForTheFlushAndKeepTheirBytesAndTimes) {
    std::string err;
    auto c = open_capture((dir / "a.pcap").string(), 0, err);
    ASSERT_TRUE(c) << err;
    EXPECT_EQ(fs::file_size(dir / "a.pcap"), CAPTURE_HEADER_SIZE) << "the header at once";
    struct stat st {};
    ASSERT_EQ(stat((dir / "a.pcap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "print data is for its owner only";
    EXPECT_FALSE(c->flush_due());
    // 999999 is the largest microsecond value read_pcap() accepts, so a carry or rounding mistake
    // in the writer would show here.
    record(*c, frame(1, 60), capture_time{1700000000, 999999});
    record(*c, frame(2, 1514), capture_time{1700000001, 0});
    ASSERT_TRUE(c->flush_due());
    // Only an upper bound can be checked: some of the delay has already passed since the frames
    // were recorded.
    EXPECT_LE(*c->flush_due() - capture::clock::now(), CAPTURE_FLUSH_DELAY);
    EXPECT_EQ(fs::file_size(dir / "a.pcap"), CAPTURE_HEADER_SIZE) << "written before it was due";
    c->flush();
    EXPECT_FALSE(c->flush_due());
    pcap_file f = read_pcap(slurp(dir / "a.pcap"));
    ASSERT_TRUE(f.ok) << f.why;
    ASSERT_EQ(f.records.size(), 2u);
    EXPECT_EQ(f.records[0].sec, 1700000000u);
    EXPECT_EQ(f.records[0].usec, 999999u);
    EXPECT_EQ(f.records[0].bytes, frame(1, 60));
    EXPECT_EQ(f.records[1].bytes, frame(2, 1514));
    EXPECT_TRUE(c->take_notes().empty());
}

// A 600-byte frame takes 616 bytes with its 16-byte record header. The 24-byte file header and
// three records make 1872 bytes; a fourth would make 2488 and exceed 2000, so each file holds
// three frames. The files therefore fill with 1-3, 4-6 and 7-9, and frame 10 starts a new one,
// leaving 7-9 in r.pcap.1 and 10 in r.pcap.
TEST_F(Capture, ASizeLimitKeepsTwoFilesEachWithinItAndTheNewestFrames) {
    std::string err;
    const uint64_t limit = 2000;  // three records of 616 bytes and the header
    fs::path p = dir / "r.pcap";
    auto c = open_capture(p.string(), limit, err);
    ASSERT_TRUE(c) << err;
    for (uint8_t id = 1; id <= 10; id++) {
        record(*c, frame(id, 600));
        // Flushing after every frame lets the size check see the file at each step, including the
        // one where a new file is started.
        c->flush();
        EXPECT_LE(fs::file_size(p), limit) << "after frame " << int(id);
    }
    pcap_file older = read_pcap(slurp(dir / "r.pcap.1"));
    pcap_file newer = read_pcap(slurp(p));
    ASSERT_TRUE(older.ok) << older.why;
    ASSERT_TRUE(newer.ok) << newer.why;
    EXPECT_LE(fs::file_size(dir / "r.pcap.1"), limit);
    std::vector<int> ids;
    // The older file is read first, so the ids come out in recording order and the comparison also
    // proves that no frame was moved or doubled.
    for (const auto* f : {&older, &newer})
        for (const auto& r : f->records) ids.push_back(uint8_t(r.bytes[0]));
    EXPECT_EQ(ids, (std::vector<int>{7, 8, 9, 10}));
    EXPECT_FALSE(fs::exists(dir / "r.pcap.2"));
}

TEST_F(Capture, AFifoWithoutAReaderHoldsNothingBackAndEachReaderGetsItsOwnStream) {
    fs::path p = dir / "live";
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    std::string err;
    auto c = open_capture(p.string(), 0, err);
    ASSERT_TRUE(c) << "no reader yet is no error: " << err;
    record(*c, frame(1, 100));  // nobody to give it to
    c->flush();

    // Plays one reader from opening the FIFO to closing it. O_NONBLOCK keeps open() from waiting
    // for a writer, and makes a read() with nothing to fetch return at once; the result is then an
    // empty string, which read_pcap() reports, so a writer that stays silent fails the test
    // instead of hanging it.
    auto read_stream = [&](uint8_t id) {
        int r = open(p.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(r, 0);
        std::this_thread::sleep_for(CAPTURE_FLUSH_DELAY + 20ms);  // the writer asks again
        record(*c, frame(id, 100));
        c->flush();
        // One read is enough: a stream here is the 24-byte header plus a 16-byte record header and
        // 100 bytes of frame, 140 bytes in all.
        char buf[4096];
        ssize_t n = read(r, buf, sizeof buf);
        close(r);
        return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
    };
    pcap_file first = read_pcap(read_stream(2));
    ASSERT_TRUE(first.ok) << first.why;
    // Exactly one record: frame 1, recorded while nobody was reading, must not be kept for a later
    // reader.
    ASSERT_EQ(first.records.size(), 1u);
    EXPECT_EQ(first.records[0].bytes, frame(2, 100));

    record(*c, frame(3, 100));  // the reader has gone
    // This flush is where the writer finds the reader gone, as read_stream() closed its end before
    // returning. Frame 3 is dropped with it, which is why the second stream below holds frame 4
    // alone.
    c->flush();
    auto notes = c->take_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "capture " + p.string() + ": the reader closed the FIFO");

    pcap_file second = read_pcap(read_stream(4));
    ASSERT_TRUE(second.ok) << "a fresh header for the next reader: " << second.why;
    ASSERT_EQ(second.records.size(), 1u);
    EXPECT_EQ(second.records[0].bytes, frame(4, 100));
}

// The first two paths fail when opened. /dev/full opens normally but refuses every write with
// ENOSPC, so the third case shows that the header is written, and its failure reported, within
// open_capture().
TEST_F(Capture, AFileThatCannotBeWrittenIsAnErrorAtTheStart) {
    fs::create_directories(dir / "sub");
    struct {
        std::string path, err;
    } cases[] = {
        {(dir / "missing" / "x.pcap").string(), ": open: No such file or directory"},
        {(dir / "sub").string(), ": open: Is a directory"},
        {"/dev/full", ": write: No space left on device"},
    };
    for (const auto& k : cases) {
        std::string err;
        EXPECT_FALSE(open_capture(k.path, 0, err)) << k.path;
        EXPECT_EQ(err, "capture " + k.path + k.err);
    }
}

// Each record takes 1016 bytes, so the header and two records make 2056 bytes and the third would
// end at 3072, past the limit of 3000. A write may thus stop in the middle of a record, and the
// final read_pcap() proves that the rest was continued at the right place.
TEST_F(Capture, AWriteErrorLaterIsOneNoteAndTheFramesWaitForTheFile) {
    std::string err;
    fs::path p = dir / "f.pcap";
    auto c = open_capture(p.string(), 0, err);
    ASSERT_TRUE(c) << err;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // write() fail with EFBIG, the "File too large" expected below.
    signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be restored
    // without privileges.
    small.rlim_cur = 3000;  // bytes: the file fills up after a few frames
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<std::string> notes;
    for (uint8_t id = 1; id <= 8; id++) {
        record(*c, frame(id, 1000));
        c->flush();
        // Notes are taken after every flush, so a note repeated for each failing frame from 3 to 8
        // would be counted here.
        for (auto& n : c->take_notes()) notes.push_back(n);
    }
    // Limit and signal hold for the whole process, so both are put back before the first check
    // that could leave the test early.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, SIG_DFL);
    ASSERT_EQ(notes.size(), 1u) << "one line for the whole trouble";
    EXPECT_EQ(notes[0], "capture " + p.string() +
                            ": write: File too large; frames are lost until it can be written "
                            "again");
    EXPECT_TRUE(c->flush_due()) << "asked again while frames wait";
    c->flush();
    notes = c->take_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "capture " + p.string() + ": written again (0 frames lost)");
    pcap_file f = read_pcap(slurp(p));
    ASSERT_TRUE(f.ok) << f.why;
    // All eight frames are there, in agreement with the "0 frames lost" of the note: those that
    // met the full file waited in memory and were written by the flush above.
    EXPECT_EQ(f.records.size(), 8u);
}

// One unit is 1,000,000 bytes, not 1,048,576, so "0.002" gives 2000. "0.001" is a well-formed
// number but is refused, so the smallest accepted size lies above 1000 bytes. Exponents, suffixes,
// "nan" and empty text are refused as well.
TEST(CaptureSize, MegabytesAsTcpdumpCountsThem) {
    struct {
        const char* text;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {"1", true, 1000000}, {"0.5", true, 500000}, {"0.002", true, 2000}, {"0.001", false, 0},
        {"0", false, 0},      {"-1", false, 0},      {"1e7", false, 0},     {"", false, 0},
        {"2MB", false, 0},    {"nan", false, 0},
    };
    for (const auto& k : cases) {
        uint64_t b = 0;
        EXPECT_EQ(parse_capture_size(k.text, b), k.ok) << k.text;
        // The output is compared only after success; what a refused text leaves in it is not part
        // of the test.
        if (k.ok) {
            EXPECT_EQ(b, k.bytes) << k.text;
        }
    }
}

// An attachment whose frames the test puts in; its descriptor is readable while one waits.
class queue_attachment final : public attachment {
  public:
    // The read end must not block, because receive() is also called when no frame waits.
    queue_attachment() { EXPECT_EQ(pipe2(p_, O_NONBLOCK | O_CLOEXEC), 0); }
    ~queue_attachment() override {
        close(p_[0]);
        close(p_[1]);
    }
    // Each queued frame is matched by one byte in the pipe. That byte makes fd() readable, and
    // receive() relies on the pairing.
    void put(const std::string& f) {
        frames_.push_back(f);
        EXPECT_EQ(write(p_[1], "x", 1), 1);
    }
    int fd() const override { return p_[0]; }
    bool send(const uint8_t*, std::size_t, std::string&) override { return true; }
    // The byte is taken from the pipe first: without one the answer is 0, "no frame", and front()
    // is never reached on an empty queue. A frame longer than `cap` is cut to fit.
    ssize_t receive(uint8_t* buf, std::size_t cap, std::string&) override {
        char x;
        if (read(p_[0], &x, 1) != 1) return 0;
        std::string f = frames_.front();
        frames_.pop_front();
        std::size_t n = std::min(cap, f.size());
        std::memcpy(buf, f.data(), n);
        return ssize_t(n);
    }
    station_addr address() const override { return {2, 0, 0, 0, 0, 1}; }
    bool set_address(const station_addr&, std::string&) override { return true; }

  private:
    int p_[2];
    std::deque<std::string> frames_;
};

TEST_F(Capture, TheAttachmentWritesWhenItsDescriptorSaysSoAndPassesFramesOn) {
    fs::path p = dir / "att.pcap";
    std::string err;
    auto cap = open_capture(p.string(), 0, err);
    ASSERT_TRUE(cap) << err;
    auto inner = std::make_unique<queue_attachment>();
    // Ownership of the inner attachment moves away in the next statement, so this plain pointer is
    // the test's way to queue frames later. It must not be used after `att` is reset.
    queue_attachment* q = inner.get();
    auto att = capture_attachment(std::move(inner), std::move(cap), nullptr, err);
    ASSERT_TRUE(att) << err;

    std::string sent = frame(1, 60);
    ASSERT_TRUE(att->send(reinterpret_cast<const uint8_t*>(sent.data()), sent.size(), err));
    // A single descriptor has to announce both events, a capture due for writing and a frame
    // waiting, so the caller's poll loop needs no timer for the capture.
    pollfd pf{att->fd(), POLLIN, 0};
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(poll(&pf, 1, 5000), 1) << "readable when the capture is due";
    // The clock starts just after send(), when part of the delay has already run, so the wait may
    // measure slightly less than the full delay; 5 ms allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, CAPTURE_FLUSH_DELAY - 5ms);
    uint8_t buf[2048];
    // This call does the overdue write although it returns 0. If the descriptor stayed readable
    // afterwards, a poll loop would spin, which the next check rules out.
    EXPECT_EQ(att->receive(buf, sizeof buf, err), 0) << "no frame waits";
    EXPECT_EQ(poll(&pf, 1, 0), 0) << "quiet again once written";
    pcap_file f = read_pcap(slurp(p));
    ASSERT_TRUE(f.ok) << f.why;
    ASSERT_EQ(f.records.size(), 1u);
    EXPECT_EQ(f.records[0].bytes, sent);

    std::string heard = frame(2, 100);
    q->put(heard);
    ASSERT_EQ(poll(&pf, 1, 1000), 1);
    ASSERT_EQ(att->receive(buf, sizeof buf, err), ssize_t(heard.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), heard.size()), heard);
    att.reset();  // writes what waits
    f = read_pcap(slurp(p));
    ASSERT_TRUE(f.ok) << f.why;
    ASSERT_EQ(f.records.size(), 2u);
    EXPECT_EQ(f.records[1].bytes, heard);
}

TEST_F(Capture, TheAttachmentsFilterLeavesOutReceivedFramesButPassesThemOn) {
    fs::path p = dir / "filtered.pcap";
    std::string err;
    auto cap = open_capture(p.string(), 0, err);
    ASSERT_TRUE(cap) << err;
    auto inner = std::make_unique<queue_attachment>();
    queue_attachment* q = inner.get();
    // The filter sees the raw frame, whose first byte is the id given by frame(), so it accepts
    // ids 1 and 3 and turns down 2 and 4.
    auto only_odd = [](const uint8_t* f, std::size_t) { return f[0] % 2 == 1; };
    auto att = capture_attachment(std::move(inner), std::move(cap), nullptr, err, only_odd);
    ASSERT_TRUE(att) << err;
    uint8_t buf[2048];
    for (uint8_t id = 1; id <= 4; id++) {
        q->put(frame(id, 60));
        ASSERT_EQ(att->receive(buf, sizeof buf, err), 60) << "passed on whatever the filter says";
        EXPECT_EQ(buf[0], id);
    }
    // Id 8 is even on purpose: the filter would refuse it, so finding it in the file proves that
    // sent frames bypass the filter.
    std::string sent = frame(8, 60);  // what the station sends is always its own
    ASSERT_TRUE(att->send(reinterpret_cast<const uint8_t*>(sent.data()), sent.size(), err));
    att.reset();
    pcap_file f = read_pcap(slurp(p));
    ASSERT_TRUE(f.ok) << f.why;
    std::vector<int> ids;
    for (const auto& r : f.records) ids.push_back(uint8_t(r.bytes[0]));
    EXPECT_EQ(ids, (std::vector<int>{1, 3, 8}));
}

}  // namespace
