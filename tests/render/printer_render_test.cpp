// The rendering printers as the main loop drives them: pdf: and socket:// with an
// emulation, emulate=auto with a PDF, a PostScript file and a PCL job, the hidden file a
// job is written to, and the options that ask for rendering where there is none.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "printers/backends.h"
#include "tests/render/render_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const job_info JOB{"lpt2 from beta (02:00:00:00:00:b2)", "beta"};

// Open, every byte written (waiting on wait_fd when it would block), the end, polls
// until the job is over: as the printer loop does it.
job_state run_job(printer_backend& b, const std::string& bytes) {
    b.job_begin(JOB);
    if (b.open() != printer_io::ok) return job_state::broken;
    std::size_t at = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (at < bytes.size()) {
        if (std::chrono::steady_clock::now() > deadline) return job_state::running;
        std::size_t taken = 0;
        std::size_t n = std::min<std::size_t>(4096, bytes.size() - at);
        printer_io r = b.write(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n, taken);
        at += taken;
        if (r == printer_io::would_block || (r == printer_io::ok && taken == 0)) {
            pollfd f{b.wait_fd(), POLLOUT, 0};
            poll(&f, f.fd >= 0 ? 1 : 0, 20);
        } else if (r != printer_io::ok) {
            return b.job_poll();
        }
    }
    b.job_end();
    for (;;) {
        job_state st = b.job_poll();
        if (st != job_state::running) return st;
        if (std::chrono::steady_clock::now() > deadline) return st;
        std::this_thread::sleep_for(5ms);
    }
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> v(fs::directory_iterator(dir), fs::directory_iterator{});
    std::sort(v.begin(), v.end());
    return v;
}

class RenderPrinter : public testing::Test {
  protected:
    void SetUp() override {
        dir = temp_dir();
        if (!have_program("pdftotext")) GTEST_SKIP() << "no pdftotext (Debian poppler-utils)";
    }
    void TearDown() override { fs::remove_all(dir); }
    std::unique_ptr<printer_backend> open(const std::string& dev) {
        std::string err;
        printer_options o;
        auto b = printer_open(dev, err, o);
        EXPECT_NE(b, nullptr) << err;
        return b;
    }
    std::string text_of(const fs::path& pdf) {
        return run_command("pdftotext -layout '" + pdf.string() + "' -");
    }
    fs::path dir;
};

TEST_F(RenderPrinter, EpsonCodesBecomeTheirAttributesNotText) {
    // What a new user saw before: the escapes' parameters printed as letters.
    auto b = open("pdf:" + dir.string() + "?paper=letter");
    ASSERT_NE(b, nullptr);
    std::string job = "\x1b@Normal text line\r\n\x1b" "EBold via ESC E\x1b" "F\r\n\x1b" "4Italic\x1b" "5\r\n"
                      "\x0f" "Condensed\x12\r\n\x1bW1Double width\x1bW0\r\n\f";
    ASSERT_EQ(run_job(*b, job), job_state::done) << b->job_error();
    auto files = files_in(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".pdf");
    EXPECT_EQ(files[0].filename().string().find('.'), files[0].filename().string().size() - 4)
        << "not hidden, one dot: " << files[0];
    std::string text = text_of(files[0]);
    for (const char* line : {"Normal text line", "Bold via ESC E", "Italic", "Condensed"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    bool wide = false;
    for (const pdf_word& w : pdf_words(files[0].string()))
        wide |= w.text == "Double" && std::abs(w.x_max - w.x_min - 6 * 14.4) < 0.1;
    EXPECT_TRUE(wide) << "Double in cells of 14.4 pt";
    EXPECT_EQ(text.find("@Normal"), std::string::npos) << text;
    EXPECT_EQ(text.find("EBold"), std::string::npos) << text;
    EXPECT_EQ(text.find("4Italic"), std::string::npos) << text;
    EXPECT_EQ(text.find("W1"), std::string::npos) << text;
    std::string info = run_command("pdfinfo '" + files[0].string() + "'");
    EXPECT_NE(info.find("612 x 792 pts"), std::string::npos) << info;
}

// The page count pdfinfo reads in a PDF; -1 when it reads none.
int pdf_pages(const fs::path& pdf) {
    std::string info = run_command("pdfinfo '" + pdf.string() + "'");
    std::size_t at = info.find("\nPages:");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 7);
}

// The pages a rendering printer reports are the pages of its PDF; a job that it passes
// through as it is has none counted, and neither has a job that it did not finish.
TEST_F(RenderPrinter, CountsThePagesOfThePdfItDrew) {
    struct row {
        std::string options;
        std::string job;
        int pages;
    };
    const row rows[] = {
        {"", "\x1b@one\r\n\ftwo\r\n\fthree\r\n\f", 3},
        {"?emulate=text", "first\fsecond\fthird\ffourth, ended by the job's end", 4},
        {"?emulate=lq", "", 1},  // an empty job is one blank sheet
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.options + " " + std::to_string(r.pages));
        fs::path out = dir / ("rows" + std::to_string(r.pages));
        fs::create_directory(out);
        auto b = open("pdf:" + out.string() + r.options);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(run_job(*b, r.job), job_state::done) << b->job_error();
        ASSERT_TRUE(b->job_pages().has_value());
        EXPECT_EQ(*b->job_pages(), static_cast<uint64_t>(r.pages));
        auto files = files_in(out);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(pdf_pages(files[0]), r.pages);
    }

    // The PDF drawn above, printed again into emulate=auto: it goes as it is, uncounted.
    fs::path pdf = files_in(dir / "rows3").at(0);
    fs::path out = dir / "passed";
    fs::create_directory(out);
    auto b = open("pdf:" + out.string() + "?emulate=auto");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(run_job(*b, slurp(pdf)), job_state::done) << b->job_error();
    EXPECT_EQ(slurp(files_in(out).at(0)), slurp(pdf));
    EXPECT_FALSE(b->job_pages().has_value());

    // Cancelled halfway: nothing counted, not even the pages of the job before it.
    auto c = open("pdf:" + (dir / "rows3").string());
    ASSERT_EQ(run_job(*c, "\fone more\f"), job_state::done);
    EXPECT_EQ(c->job_pages(), std::optional<uint64_t>(2));
    c->job_begin(JOB);
    ASSERT_EQ(c->open(), printer_io::ok);
    std::size_t taken = 0;
    c->write(reinterpret_cast<const uint8_t*>("\f\f\f"), 3, taken);
    c->job_cancel();
    EXPECT_FALSE(c->job_pages().has_value());
}

TEST_F(RenderPrinter, AJobIsWrittenUnderAHiddenNameUntilItIsComplete) {
    auto b = open("pdf:" + dir.string() + "?emulate=text");
    ASSERT_NE(b, nullptr);
    b->job_begin(JOB);
    ASSERT_EQ(b->open(), printer_io::ok);
    std::string page(5000, 'x');
    std::size_t taken = 0;
    ASSERT_EQ(b->write(reinterpret_cast<const uint8_t*>(page.data()), page.size(), taken),
              printer_io::ok);
    // While it is being written, nothing in DIR looks like a finished file.
    auto during = files_in(dir);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].filename().string()[0], '.') << during[0];
    EXPECT_NE(during[0].extension(), ".pdf");
    b->job_end();
    job_state st;
    while ((st = b->job_poll()) == job_state::running) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(st, job_state::done);
    auto after = files_in(dir);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].extension(), ".pdf");
    EXPECT_NE(after[0].filename().string()[0], '.');
    EXPECT_EQ(slurp(after[0]).substr(0, 5), "%PDF-");
    // A cancelled job leaves nothing behind.
    b->job_begin(JOB);
    ASSERT_EQ(b->open(), printer_io::ok);
    ASSERT_EQ(b->write(reinterpret_cast<const uint8_t*>(page.data()), page.size(), taken),
              printer_io::ok);
    b->job_cancel();
    EXPECT_EQ(files_in(dir).size(), 1u);
}

// The nice values of this process's SCHED_BATCH threads, from /proc, sorted.
std::vector<int> batch_threads() {
    std::vector<int> nices;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::string stat = slurp(t.path() / "stat");
        std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;  // gone meanwhile
        std::istringstream fields(stat.substr(paren + 1));
        std::vector<long long> f;  // from field 3 (state, read as 0) on
        std::string v;
        while (fields >> v) f.push_back(std::strtoll(v.c_str(), nullptr, 10));
        if (f.size() > 38 && f[38] == SCHED_BATCH) nices.push_back(static_cast<int>(f[16]));
    }
    std::sort(nices.begin(), nices.end());
    return nices;
}

TEST_F(RenderPrinter, ItsThreadsGiveWayToTheMainLoop) {
    // Waking the writer or the worker never takes the processor from the main loop,
    // and the rendering comes after it on a busy one.
    const std::vector<int> before = batch_threads();
    auto b = open("pdf:" + dir.string() + "?emulate=lq");
    ASSERT_NE(b, nullptr);
    std::vector<int> expected = before;
    for (int n : {0, 10}) expected.push_back(n);  // the file's writer, the renderer
    std::sort(expected.begin(), expected.end());
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (batch_threads() != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(batch_threads(), expected);
    b.reset();
    EXPECT_EQ(batch_threads(), before);
}

TEST_F(RenderPrinter, APageReachesTheFileWhileTheJobGoesOn) {
    // The worker gathers Cairo's small pieces before it hands them on, but never holds
    // a finished page back for the next one: a station that sends a page and then
    // pauses sees it go to its printer.
    auto b = open("pdf:" + dir.string() + "?emulate=fx");
    ASSERT_NE(b, nullptr);
    b->job_begin(JOB);
    ASSERT_EQ(b->open(), printer_io::ok);
    std::string page = "\x1b" "EFIRST PAGE\x1b" "F\r\n" + std::string(3000, 'y') + "\r\n\f";
    std::size_t taken = 0;
    ASSERT_EQ(b->write(reinterpret_cast<const uint8_t*>(page.data()), page.size(), taken),
              printer_io::ok);
    ASSERT_EQ(taken, page.size());
    // The main loop calls again while more of the job is to come; nothing more comes.
    auto part = [&] {
        auto files = files_in(dir);
        return files.size() == 1 ? slurp(files[0]) : std::string();
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (part().find("/Type /Page") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(b->write(nullptr, 0, taken), printer_io::ok);
        std::this_thread::sleep_for(5ms);
    }
    std::string during = part();
    EXPECT_NE(during.find("/Type /Page"), std::string::npos) << during.size() << " bytes so far";
    EXPECT_EQ(during.find("%%EOF"), std::string::npos) << "the document is not ended yet";
    b->job_end();
    job_state st;
    while ((st = b->job_poll()) == job_state::running) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(st, job_state::done) << b->job_error();
    auto files = files_in(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(pdf_pages(files[0].string()), 1);
    EXPECT_NE(text_of(files[0]).find("FIRST PAGE"), std::string::npos);
}

TEST_F(RenderPrinter, AutoPassesPdfPostScriptAndPclByTheirOwnLanguage) {
    // A small PDF of our own, a PostScript page, a PCL job (reset, page setup, text).
    std::string pdf_job;
    {
        std::string p = (dir / "in.pdf").string();
        render_setup s;
        ASSERT_EQ(render_to_pdf("from a PDF\r\n", s, PAPER_A4, p), "");
        pdf_job = slurp(p);
        fs::remove(p);
    }
    std::string ps_job = "%!PS-Adobe-3.0\n/Courier findfont 14 scalefont setfont\n"
                         "72 700 moveto (from PostScript) show showpage\n";
    std::string pcl_job = "\x1b" "E\x1b&l0O\x1b(s0p10h12v0s0b3T from PCL\r\n\x1b" "E";
    std::string escp_job = "\x1b@\x1b" "Efrom ESC/P\x1b" "F\r\n";
    bool gs = have_program("ps2pdf");
    bool pcl_tool = have_program("gpcl6");
    struct {
        const std::string& job;
        const char* ext;
        const char* text;  // what pdftotext finds in a PDF
        bool same_bytes;   // the file is the job itself
    } cases[] = {
        {pdf_job, ".pdf", "from a PDF", true},
        {ps_job, gs ? ".pdf" : ".ps", "from PostScript", !gs},
        {pcl_job, pcl_tool ? ".pdf" : ".pcl", "from PCL", !pcl_tool},
        {escp_job, ".pdf", "from ESC/P", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fs::path out = dir / "out";
        fs::remove_all(out);
        fs::create_directory(out);
        auto b = open("pdf:" + out.string() + "?emulate=auto");
        ASSERT_NE(b, nullptr);
        testing::internal::CaptureStderr();
        job_state st = run_job(*b, c.job);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(st, job_state::done) << b->job_error();
        // A job kept in its own language is one line in the log, saying why.
        if (std::string(c.ext) == ".pcl") {
            EXPECT_NE(log.find("kept as " + out.string()), std::string::npos) << log;
            EXPECT_NE(log.find("no gpcl6 on the PATH"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        auto files = files_in(out);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].extension(), c.ext);
        if (c.same_bytes) {
            EXPECT_EQ(slurp(files[0]), c.job);
        }
        if (std::string(c.ext) == ".pdf") {
            EXPECT_NE(text_of(files[0]).find(c.text), std::string::npos) << text_of(files[0]);
        }
    }
}

// A raw socket printer on loopback that keeps everything it is sent.
class sink_printer {
  public:
    sink_printer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 1);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            char buf[65536];
            ssize_t n;
            while (c >= 0 && (n = read(c, buf, sizeof buf)) > 0) got_.append(buf, n);
            if (c >= 0) close(c);
        });
    }
    ~sink_printer() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::string received() {
        thread_.join();
        return got_;
    }

  private:
    int fd_, port_;
    std::thread thread_;
    std::string got_;
};

TEST_F(RenderPrinter, ASocketPrinterWithAnEmulationGetsThePdf) {
    struct {
        const char* options;
        std::string job;
        bool pdf;  // the printer gets a PDF, not the bytes
    } cases[] = {
        {"?emulate=ibm", "\x1b:Twelve pitch on a Proprinter\r\n", true},
        {"?emulate=auto", "%!PS\n(raw PostScript) show showpage\n", false},
        {"", "\x1b" "Eraw bytes\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        sink_printer sink;
        auto b = open("socket://127.0.0.1:" + std::to_string(sink.port()) + c.options);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(run_job(*b, c.job), job_state::done) << b->job_error();
        std::string got = sink.received();
        if (!c.pdf) {
            EXPECT_EQ(got, c.job);
            continue;
        }
        ASSERT_EQ(got.substr(0, 5), "%PDF-");
        std::ofstream(dir / "got.pdf", std::ios::binary) << got;
        EXPECT_NE(text_of(dir / "got.pdf").find("Twelve pitch on a Proprinter"), std::string::npos);
    }
}

// The code page is the interpreter's to read: nothing converts the bytes in front of it.
TEST_F(RenderPrinter, CharsetPicksTheCodePageTheRendererReads) {
    struct {
        const char* options;
        const char* text;  // of "\x9b\xe1 \xd5"
    } cases[] = {
        {"", "¢ß ╒"},
        {"?charset=cp437", "¢ß ╒"},
        {"?charset=cp850", "øß ı"},
        {"?charset=none", "á Õ"},  // Latin-1: 0x9B is a control
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        sink_printer sink;
        auto b = open("socket://127.0.0.1:" + std::to_string(sink.port()) + c.options +
                      (c.options[0] ? "&" : "?") + "emulate=fx");
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(run_job(*b, "\x9b\xe1 \xd5\r\n"), job_state::done) << b->job_error();
        std::ofstream(dir / "got.pdf", std::ios::binary) << sink.received();
        EXPECT_NE(text_of(dir / "got.pdf").find(c.text), std::string::npos) << text_of(dir / "got.pdf");
    }
}

TEST(RenderOptions, RenderingIsAskedOnlyOfPrintersThatCanDoIt) {
    std::string dir = temp_dir();
    struct {
        std::string dev;
        const char* error;  // a part of it
    } cases[] = {
        {dir + "/file.prn?emulate=fx", "emulate is for socket:, ipp:, ipps:, cups: and pdf: printers"},
        {"/dev/usb/lp7?paper=a4", "paper is for"},
        {"pdf:" + dir + "?emulate=raw", "a pdf: printer renders every job"},
        {"pdf:" + dir + "?emulate=escp", "expected fx, lq, ibm, text, raw or auto"},
        {"pdf:" + dir + "?paper=a3", "expected a4, letter, legal or wide"},
        {"pdf:" + dir + "?autolf=2", "autolf=2: expected 0 or 1"},
        {"ipp://printer.example/ipp/print?emulate=lq&format=text/plain", "format is for emulate=raw"},
    };
    for (const auto& c : cases) {
        std::string err;
        printer_options o;
        EXPECT_EQ(printer_open(c.dev, err, o), nullptr) << c.dev;
        EXPECT_NE(err.find(c.error), std::string::npos) << c.dev << ": " << err;
    }
    std::string err;
    printer_options o;
    EXPECT_NE(printer_open(dir + "/file.prn?emulate=raw", err, o), nullptr) << err;
    fs::remove_all(dir);
}

}  // namespace
