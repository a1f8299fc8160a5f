// pdf: end to end: a DOS text job (code page 437 with box drawing, accents, a lone CR,
// a tab and form feeds) printed by lanctl through the server becomes one PDF file,
// whose text pdftotext (poppler-utils) gives back as the right Unicode, a page for each
// form feed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "e2e_support.h"

using namespace e2e;

namespace {

std::vector<std::string> pages_of(const std::string& text) {
    std::vector<std::string> pages;
    std::string page;
    for (char c : text) {
        if (c == '\f') {
            pages.push_back(page);
            page.clear();
        } else {
            page += c;
        }
    }
    if (!page.empty()) pages.push_back(page);
    return pages;
}

TEST(PdfE2e, DosTextComesBackAsUnicodeOnePagePerFormFeed) {
    if (access("/usr/bin/pdftotext", X_OK) != 0)
        GTEST_SKIP() << "no pdftotext (Debian poppler-utils)";
    world w("pdf-dostext");
    ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    fs::path out = w.dir() / "pdfs";
    fs::create_directory(out);
    ASSERT_TRUE(
        w.start_server({"--lpt1", "pdf:" + out.string(), "--lpt2", "none", "--lpt3", "none", "hp"}))
        << read_file(w.dir() / "server.err");
    // ╔══════╗ / ║ Café ║ / ╚══════╝, then Niño, año, über, Straße; "12345" struck over by
    // "ab" after a lone CR (both on the paper, as a printer strikes them); a tab to column 8.
    const std::string job =
        "\xC9\xCD\xCD\xCD\xCD\xCD\xCD\xBB\r\n\xBA Caf\x82 "
        "\xBA\r\n\xC8\xCD\xCD\xCD\xCD\xCD\xCD\xBC\r\n"
        "\fNi\xA4o a\xA4o \x81"
        "ber Stra\xE1"
        "e\r\n12345\rab\r\nx\ty\r\n\flast page\r\n";
    write_file(w.dir() / "dos.txt", job);
    ASSERT_EQ(w.lanctl_run({"--address", "02:00:00:00:00:a1", "print", "--port", "1",
                            (w.dir() / "dos.txt").string()},
                           "lanctl"),
              0)
        << read_file(w.dir() / "lanctl.err");
    ASSERT_TRUE(wait_until(
        [&] { return read_file(w.dir() / "server.err").find("printed") != std::string::npos; },
        15s))
        << read_file(w.dir() / "server.err");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(out)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    std::string name = files[0].filename().string();
    EXPECT_NE(name.find("-lpt1-alpha.pdf"), std::string::npos) << name;
    spawn_options o;
    o.out = w.dir() / "text.txt";
    o.err = w.dir() / "pdftotext.err";
    ASSERT_EQ(run({"/usr/bin/pdftotext", "-layout", "-enc", "UTF-8", files[0].string(), "-"}, o), 0)
        << read_file(w.dir() / "pdftotext.err");
    std::string text = read_file(w.dir() / "text.txt");
    auto pages = pages_of(text);
    ASSERT_EQ(pages.size(), 3u) << text;
    EXPECT_NE(pages[0].find("╔══════╗"), std::string::npos) << pages[0];
    EXPECT_NE(pages[0].find("║ Café ║"), std::string::npos) << pages[0];
    EXPECT_NE(pages[0].find("╚══════╝"), std::string::npos) << pages[0];
    EXPECT_NE(pages[1].find("Niño año über Straße"), std::string::npos) << pages[1];
    EXPECT_NE(pages[1].find("12345"), std::string::npos) << pages[1];
    EXPECT_NE(pages[1].find("ab"), std::string::npos) << pages[1];
    EXPECT_NE(pages[1].find("x       y"), std::string::npos) << pages[1];
    EXPECT_NE(pages[2].find("last page"), std::string::npos) << pages[2];
    w.server.signal(SIGTERM);
    EXPECT_EQ(w.server.wait(), 0);
    w.driver.signal(SIGTERM);
    w.driver.wait();
}

}  // namespace
