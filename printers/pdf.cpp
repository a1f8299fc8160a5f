// pdf:DIR: each job becomes a PDF file in DIR, rendered as a DOS printer would print
// the text: the code page to Unicode (CP437 by default), 80 columns and 66 lines a page
// in DejaVu Sans Mono, form feed to a new page, CR LF a new line, a lone CR back to the
// line's start (what follows prints over it), LF a new line, tabs every 8 columns, long
// lines wrapped. Pango lays out each line and Cairo writes the PDF; pages are rendered
// as their text comes, one page per call at most, so the main loop never waits long.
// The file is named by date, time, port and station and never overwrites another; an
// unfinished file (cancel, restart) is removed.
#include <cairo-pdf.h>
#include <fcntl.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "pc/cp437.h"
#include "pc/cp850.h"
#include "pc/utf8.h"
#include "platform/safe_open.h"
#include "printers/backends.h"

namespace {

constexpr int COLUMNS = 80;
constexpr int LINES = 66;  // 6 lines an inch on 11 inches, as the DOS printers did
constexpr int TAB = 8;
constexpr double MARGIN_PT = 36;
constexpr double FONT_PT = 10;
constexpr const char* FONT = "DejaVu Sans Mono";

struct paper {
    double width, height;  // points
};
constexpr paper A4{595.276, 841.89};
constexpr paper LETTER{612, 792};

// The paper as Debian's libpaper names it ($PAPERSIZE, /etc/papersize); A4 otherwise.
paper system_paper() {
    std::string name;
    if (const char* p = std::getenv("PAPERSIZE")) {
        name = p;
    } else {
        std::ifstream f("/etc/papersize");
        std::getline(f, name);
    }
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.rfind("letter", 0) == 0 ? LETTER : A4;
}

// A file name part: letters, digits, '.', '-' and '_' only.
std::string safe(const std::string& s) {
    std::string out;
    for (char c : s)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return out.empty() ? "station" : out;
}

cairo_status_t write_fd(void* closure, const unsigned char* data, unsigned int length) {
    int fd = *static_cast<int*>(closure);
    while (length > 0) {
        ssize_t r = ::write(fd, data, length);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return CAIRO_STATUS_WRITE_ERROR;
        data += r;
        length -= static_cast<unsigned>(r);
    }
    return CAIRO_STATUS_SUCCESS;
}

class pdf_printer final : public byte_printer {
  public:
    pdf_printer(std::string dir, printer_charset cs, unsigned mode)
        : dir_(std::move(dir)), charset_(cs), mode_(mode), paper_(system_paper()) {}
    ~pdf_printer() override { drop(); }

    bool jobs() const override { return true; }
    bool keeps_partial() const override { return false; }  // a half-made file is no print
    printer_io check() override {
        return access(dir_.c_str(), W_OK | X_OK) == 0 ? printer_io::ok : printer_io::off;
    }

    void job_begin(const job_info& j) override {
        drop();
        info_ = j;
        state_ = job_state::running;
        error_.clear();
    }

    printer_io open() override {
        if (state_ != job_state::running) return check();
        drop();
        if (!start_file()) return printer_io::off;
        return printer_io::ok;
    }

    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        taken = 0;
        if (!cr_) return printer_io::off;
        std::size_t i = 0;
        // One page at most per call: rendering is the slow part.
        for (; i < n && !page_ready_; ++i) put(p[i]);
        taken = i;
        if (page_ready_) {
            page_ready_ = false;
            if (!render_page()) return printer_io::error;
        }
        return printer_io::ok;
    }

    void job_end() override {
        if (!cr_) return;
        if (page_has_text() || pages_ == 0) render_page();
        cairo_surface_finish(surface_);
        cairo_status_t st = cairo_surface_status(surface_);
        release();
        if (st != CAIRO_STATUS_SUCCESS || fsync_close() != 0) {
            error_ =
                "write " + path_ + ": " +
                (st != CAIRO_STATUS_SUCCESS ? cairo_status_to_string(st) : std::strerror(errno));
            unlink(path_.c_str());
            state_ = job_state::failed;
            return;
        }
        state_ = job_state::done;
    }

    job_state job_poll() override { return state_; }
    void job_cancel() override {
        drop();
        state_ = job_state::done;
    }
    std::string job_error() const override { return error_; }

  private:
    bool start_file() {
        time_t t = time(nullptr);
        tm lt;
        localtime_r(&t, &lt);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &lt);
        std::string port = info_.name.substr(0, 4);  // "lptN"
        std::string base = dir_ + "/" + stamp + "-" + safe(port) + "-" + safe(info_.user);
        std::string why;
        for (int k = 1; k < 1000; ++k) {
            path_ = base + (k == 1 ? "" : "-" + std::to_string(k)) + ".pdf";
            // Print data is people's documents: for the output's owner (0600 unless
            // mode= says otherwise), and never
            // through a link that another user planted on the way to DIR.
            fd_ = safe_open(path_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_, why);
            if (fd_ >= 0 || errno != EEXIST) break;
        }
        if (fd_ < 0) {
            error_ = "open " + path_ + ": " + why;
            return false;
        }
        surface_ = cairo_pdf_surface_create_for_stream(write_fd, &fd_, paper_.width, paper_.height);
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, info_.name.c_str());
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_AUTHOR, info_.user.c_str());
        cr_ = cairo_create(surface_);
        layout_ = pango_cairo_create_layout(cr_);
        PangoFontDescription* font = pango_font_description_from_string(FONT);
        pango_font_description_set_size(font, static_cast<int>(FONT_PT * PANGO_SCALE));
        pango_layout_set_font_description(layout_, font);
        pango_font_description_free(font);
        lines_.assign(LINES, std::u32string());
        line_ = col_ = 0;
        pages_ = 0;
        return true;
    }

    char32_t glyph(uint8_t c) const {
        if (c < 0x80) return c;
        if (charset_ == printer_charset::cp850) return cp850_glyph(c);
        if (charset_ == printer_charset::none) return c;  // Latin-1
        return cp437_glyph(c);
    }

    void new_line() {
        col_ = 0;
        if (++line_ >= LINES) page_ready_ = true;
    }

    void put(uint8_t c) {
        if (line_ >= LINES) return;  // waits for the page to be rendered
        switch (c) {
            case '\r':
                col_ = 0;
                return;
            case '\n':
                new_line();
                return;
            case '\f':
                page_ready_ = true;
                line_ = LINES;
                return;
            case '\t':
                col_ = std::min(COLUMNS, (col_ / TAB + 1) * TAB);
                return;
            case '\b':
                if (col_ > 0) --col_;
                return;
        }
        if (c < 0x20 || c == 0x7F) return;  // printer controls have no glyph on paper
        if (col_ >= COLUMNS) new_line();
        if (line_ >= LINES) {
            pending_ = c;  // the first byte of the next page
            return;
        }
        std::u32string& l = lines_[line_];
        if (l.size() <= static_cast<std::size_t>(col_)) l.resize(col_ + 1, U' ');
        char32_t g = glyph(c);
        // Struck over: a blank leaves what is there.
        if (g != U' ' || l[col_] == U' ') l[col_] = g;
        ++col_;
    }

    bool page_has_text() const {
        for (const auto& l : lines_) {
            if (l.find_first_not_of(U' ') != std::u32string::npos) return true;
        }
        return false;
    }

    bool render_page() {
        double line_h = (paper_.height - 2 * MARGIN_PT) / LINES;
        cairo_set_source_rgb(cr_, 0, 0, 0);
        for (int i = 0; i < LINES; ++i) {
            const std::u32string& l = lines_[i];
            std::size_t end = l.find_last_not_of(U' ');
            if (end == std::u32string::npos) continue;
            std::string utf8;
            for (std::size_t k = 0; k <= end; ++k) utf8_append(utf8, l[k]);
            pango_layout_set_text(layout_, utf8.c_str(), static_cast<int>(utf8.size()));
            cairo_move_to(cr_, MARGIN_PT, MARGIN_PT + i * line_h);
            pango_cairo_show_layout(cr_, layout_);
        }
        cairo_show_page(cr_);
        ++pages_;
        lines_.assign(LINES, std::u32string());
        line_ = col_ = 0;
        if (pending_ >= 0) {
            uint8_t c = static_cast<uint8_t>(pending_);
            pending_ = -1;
            put(c);
        }
        if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) {
            error_ = "render " + path_ + ": " + cairo_status_to_string(cairo_status(cr_));
            return false;
        }
        return true;
    }

    int fsync_close() {
        int r = fdatasync(fd_);
        if (close(fd_) != 0) r = -1;
        fd_ = -1;
        return r;
    }

    void release() {
        if (layout_) g_object_unref(layout_);
        if (cr_) cairo_destroy(cr_);
        if (surface_) cairo_surface_destroy(surface_);
        layout_ = nullptr;
        cr_ = nullptr;
        surface_ = nullptr;
    }

    // An unfinished file goes.
    void drop() {
        bool unfinished = cr_ != nullptr;
        release();
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        if (unfinished) unlink(path_.c_str());
        page_ready_ = false;
        pending_ = -1;
    }

    std::string dir_;
    printer_charset charset_;
    unsigned mode_;  // of each file
    paper paper_;
    job_info info_;
    job_state state_ = job_state::done;
    std::string error_;
    std::string path_;
    int fd_ = -1;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    PangoLayout* layout_ = nullptr;
    std::vector<std::u32string> lines_;
    int line_ = 0, col_ = 0, pages_ = 0;
    bool page_ready_ = false;
    int pending_ = -1;
};

}  // namespace

std::unique_ptr<printer_backend> printer_open_pdf(const std::string& uri, printer_charset charset,
                                                  unsigned mode, std::string& err) {
    std::string dir = uri.substr(4);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st;
    if (dir.empty()) {
        err = uri + ": expected pdf:DIR";
        return nullptr;
    }
    if (stat(dir.c_str(), &st) != 0) {
        err = uri + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = uri + ": not a directory";
        return nullptr;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        err = uri + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<pdf_printer>(dir, charset, mode);
}
