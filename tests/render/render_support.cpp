/*
 * Runs print jobs into a PDF file and measures the result with the poppler command-line tools. A
 * job goes through the interpreter into the writer and on to disk in render_to_pdf, which closes
 * the file before it returns; pdf_words, pdf_pages and pdf_pixels then take the path, start one
 * process each through run_command and parse what it prints. These three don't ask for the exit
 * status, so a tool that prints nothing shows up as an empty list, -1 or an image of size 0.
 */
#include "tests/render/render_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "pc/utf8.h"

std::string recording_sink::text() const {
    std::string s;
    for (const render_glyph& g : glyphs) utf8_append(s, g.ch);
    return s;
}

std::string bytes_of(std::initializer_list<int> b) {
    std::string s;
    // Zeros are kept, so command parameters such as {120, 0} arrive whole where a C string would
    // end early.
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

std::string render_to_pdf(const std::string& job, const render_setup& setup,
                          render_paper paper, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "open " + path;
    std::string err;
    {
        // The inner block destroys the interpreter and the writer before fclose, so the callback
        // holding f doesn't outlive the open file. A short fwrite is reported to the writer as
        // false.
        pdf_writer w(
            paper,
            [f](const unsigned char* p, std::size_t n) { return std::fwrite(p, 1, n, f) == n; },
            "test", "tester");
        render_interpreter in(setup, w);
        in.feed(reinterpret_cast<const uint8_t*>(job.data()), job.size());
        in.finish();
        err = w.finish();
    }
    // Buffered bytes may reach the disk only here, so a full disk can first show in fclose. An
    // error the writer already reported is kept.
    if (std::fclose(f) != 0 && err.empty()) err = "close " + path;
    return err;
}

std::string run_command(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    // A shell ended by a signal has no exit code and gives -1.
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

bool have_program(const std::string& name) {
    int st = 0;
    run_command("command -v " + name + " >/dev/null 2>&1", &st);
    return st == 0;
}

std::string temp_dir() {
    char tmpl[] = "/tmp/render_test.XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a literal.
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

namespace {

std::string unescape(std::string s) {
    // The ampersand comes last: "&amp;lt;" has to end as the text "&lt;", and decoding it first
    // would turn that into "<".
    const std::pair<const char*, const char*> ents[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (auto [from, to] : ents) {
        for (std::size_t at; (at = s.find(from)) != std::string::npos;)
            s.replace(at, std::strlen(from), to);
    }
    return s;
}

}  // namespace

std::vector<pdf_word> pdf_words(const std::string& path) {
    std::string html = run_command("pdftotext -bbox '" + path + "' - 2>/dev/null");
    std::vector<pdf_word> out;
    int page = 0;
    std::istringstream in(html);
    std::string line;
    static const std::regex word(
        R"re(<word xMin="([-0-9.]+)" yMin="([-0-9.]+)" xMax="([-0-9.]+)" yMax="([-0-9.]+)">(.*)</word>)re");
    while (std::getline(in, line)) {
        // The words carry no page number of their own, so it is counted from the page elements
        // that precede them.
        if (line.find("<page ") != std::string::npos) ++page;
        std::smatch m;
        if (std::regex_search(line, m, word)) {
            out.push_back({page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]),
                           std::stod(m[4]), unescape(m[5])});
        }
    }
    return out;
}

int pdf_pages(const std::string& path) {
    std::string info = run_command("pdfinfo '" + path + "' 2>/dev/null");
    std::size_t at = info.find("Pages:");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

grey_image pdf_pixels(const std::string& path, int page, int dpi, int x, int y, int w, int h) {
    std::ostringstream cmd;
    cmd << "pdftoppm -gray -aa no -aaVector no -r " << dpi << " -f " << page << " -l " << page
        << " -x " << x << " -y " << y << " -W " << w << " -H " << h << " '" << path << "'";
    std::string pgm = run_command(cmd.str());
    grey_image img;
    // P5 width height 255 then the bytes.
    std::istringstream in(pgm);
    std::string magic;
    int maxval = 0;
    in >> magic >> img.width >> img.height >> maxval;
    // Takes exactly the one whitespace byte after the maximum value. Skipping whitespace in
    // general would also swallow first pixels whose value happens to be a blank or newline.
    in.get();
    if (magic != "P5" || maxval != 255) return {};
    img.px.resize(std::size_t(img.width) * img.height);
    in.read(reinterpret_cast<char*>(img.px.data()), static_cast<std::streamsize>(img.px.size()));
    return img;
}
