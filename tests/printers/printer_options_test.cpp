// The options after "?" of a printer's device text, how they are split off, and what
// ff=1 and charset= do to a job.
#include <gtest/gtest.h>

#include <memory>

#include "printers/backends.h"
#include "printers/options.h"

namespace {

// printer_parse_options returns an error text, and "" means the whole text was accepted. The mode
// is read as octal, so the text 0640 must equal the literal 0640u, which is 416 in decimal.
TEST(PrinterOptions, GoodOptionsAreRead) {
    printer_options o;
    ASSERT_EQ(printer_parse_options("idle=30&ff=1&charset=cp850&format=text/plain&mode=0640", o),
              "");
    EXPECT_EQ(o.idle_s, 30);
    EXPECT_TRUE(o.ff);
    EXPECT_EQ(o.charset, printer_charset::cp850);
    EXPECT_EQ(o.format, "text/plain");
    EXPECT_EQ(o.mode, 0640u);
    // The same object is parsed into a second time and only its mode is looked at afterwards, so
    // this does not settle whether the earlier options are kept.
    ASSERT_EQ(printer_parse_options("mode=664", o), "") << "three digits as chmod takes them";
    EXPECT_EQ(o.mode, 0664u);
    printer_options d;
    ASSERT_EQ(printer_parse_options("", d), "");
    EXPECT_EQ(d.idle_s, 10) << "the default idle time";
    EXPECT_EQ(d.charset, printer_charset::unset);
    EXPECT_EQ(d.mode, 0600u) << "output is its owner's alone unless mode= says otherwise";
}

// Has to stay a string literal: the cases below join it to "mode=0755: " and the like by putting
// the two side by side, which works for literals alone.
#define MODE_EXPECTED \
    "expected an octal file mode such as 0640, read and write for the owner, no execute bits"

TEST(PrinterOptions, BadOptionsSayWhatIsWrong) {
    struct bad {
        const char* text;
        const char* error;
    };
    // Both ends of the idle range are tried from outside (0 and 86401), along with a number too
    // big for 32 bits. The modes fail for different reasons: 0755 has execute bits, 0400 lacks the
    // owner's write, 0648 has a digit that is not octal, 64 is too short and 04600 too long. The
    // last case shows that a control character in the value comes back as "?" in the message.
    const bad cases[] = {
        {"idle=0", "idle=0: expected seconds, 1 to 86400"},
        {"idle=86401", "idle=86401: expected seconds, 1 to 86400"},
        {"idle=-5", "idle=-5: expected seconds, 1 to 86400"},
        {"idle=99999999999", "idle=99999999999: expected seconds, 1 to 86400"},
        {"ff=yes", "ff=yes: expected 0 or 1"},
        {"charset=utf8", "charset=utf8: expected cp437, cp850 or none"},
        {"format=text", "format=text: expected a MIME type such as text/plain"},
        {"format=a/b c", "format=a/b c: expected a MIME type such as text/plain"},
        {"speed=9", "unknown option \"speed\" (idle, ff, charset, format, mode, emulate, paper, autolf)"},
        {"mode=0755", "mode=0755: " MODE_EXPECTED},
        {"mode=0400", "mode=0400: " MODE_EXPECTED},
        {"mode=0648", "mode=0648: " MODE_EXPECTED},
        {"mode=64", "mode=64: " MODE_EXPECTED},
        {"mode=04600", "mode=04600: " MODE_EXPECTED},
        {"mode=rw-r-----", "mode=rw-r-----: " MODE_EXPECTED},
        {"ff=1&ff=0", "option ff given twice"},
        {"ff", "option \"ff\": expected KEY=VALUE"},
        {"=1", "option \"=1\": expected KEY=VALUE"},
        {"ff=1&", "empty option after &"},
        {"ff=\x01", "ff=?: expected 0 or 1"},
    };
    for (const bad& c : cases) {
        printer_options o;
        EXPECT_EQ(printer_parse_options(c.text, o), c.error) << c.text;
    }
}

TEST(PrinterOptions, UriFormsAndPathsSplitDifferently) {
    struct split {
        const char* dev;
        const char* base;
        bool ff;
    };
    // The base must come back without its "?" and options, except in the last two cases, where the
    // whole text is the path. There ff stays false because nothing was parsed.
    const split cases[] = {
        {"socket://printer:9100?ff=1", "socket://printer:9100", true},
        {"cups:?ff=1", "cups:", true},
        {"pdf:/tmp/out?ff=0", "pdf:/tmp/out", false},
        {"/var/out/lpt1.txt?ff=1", "/var/out/lpt1.txt", true},
        // A path's own "?" names its file when what follows is no option text.
        {"/var/out/what?.txt", "/var/out/what?.txt", false},
        {"/var/out/a?b=c/d", "/var/out/a?b=c/d", false},
    };
    for (const split& c : cases) {
        std::string base;
        printer_options o;
        EXPECT_EQ(printer_split_options(c.dev, base, o), "") << c.dev;
        EXPECT_EQ(base, c.base) << c.dev;
        EXPECT_EQ(o.ff, c.ff) << c.dev;
    }
    std::string base;
    printer_options o;
    // For a URI form, unknown text after "?" is an error. The path /var/out/a?b=c/d above also has
    // an unknown key, yet is kept whole as a file name.
    EXPECT_EQ(printer_split_options("socket://h?bogus=1", base, o),
              "unknown option \"bogus\" (idle, ff, charset, format, mode, emulate, paper, autolf)");
}

}  // namespace

namespace {

// A byte stream that keeps what it is given, a little at a time.
class recorder final : public printer_backend {
  public:
    // Holds a reference only, so the string must outlive the recorder.
    explicit recorder(std::string& out) : out_(out) {}
    bool registers() const override { return false; }
    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        // A short write still returns ok, and the caller learns from taken how much went. The
        // first conversion below comes to 18 bytes of UTF-8, so it needs at least six calls, and a
        // filter that ignored taken would lose text.
        taken = std::min<std::size_t>(n, 3);
        out_.append(reinterpret_cast<const char*>(p), taken);
        return printer_io::ok;
    }

  private:
    std::string& out_;
};

// What ff=1 and charset= make of a job on its way to the printer.
TEST(PrinterOptions, FilterConvertsAndEndsWithAFormFeed) {
    struct conversion {
        printer_charset charset;
        bool ff;
        std::string in, out;
    };
    // Input is in the printer's code page, output in UTF-8. Byte E9 tells the pages apart: Ú in
    // cp850, Θ in cp437. A hex escape swallows each hex digit that follows it, so the space after
    // \xBB also keeps the C of Caf out of the escape.
    const conversion cases[] = {
        {printer_charset::cp437, true, "\xC9\xCD\xBB Caf\x82\r\n", "╔═╗ Café\r\n\f"},
        {printer_charset::cp850, false, "\x90t\xE9", "ÉtÚ"},
        {printer_charset::none, true, "page\f", "page\f"},  // ends with one already
        {printer_charset::none, true, "", ""},              // nothing printed, nothing added
    };
    for (const conversion& c : cases) {
        // Declared before the filter that owns the recorder, so it is destroyed after both.
        std::string got;
        auto f = printer_filter(std::make_unique<recorder>(got), c.charset, c.ff);
        f->job_begin(job_info{"lpt1 from alpha", "alpha"});
        const auto* p = reinterpret_cast<const uint8_t*>(c.in.data());
        // Moves on by what was taken, so it relies on each ok write taking at least one byte. The
        // empty job makes no write call and goes straight from job_begin to job_end.
        for (std::size_t at = 0; at < c.in.size();) {
            std::size_t taken = 0;
            ASSERT_EQ(f->write(p + at, c.in.size() - at, taken), printer_io::ok);
            at += taken;
        }
        f->job_end();
        // Output may still be on its way after job_end, so the job is polled until done, at most
        // 100 times. The check below polls once more, so job_poll must keep answering done.
        for (int i = 0; i < 100 && f->job_poll() != job_state::done; ++i) {
        }
        EXPECT_EQ(f->job_poll(), job_state::done);
        EXPECT_EQ(got, c.out) << c.in;
    }
}

}  // namespace
