// The options ff=1 and charset=cp437|cp850 in front of any gathering backend: DOS text
// becomes UTF-8 on its way out, and a job gets a closing form feed when it lacks one.
#include <vector>

#include "pc/cp437.h"
#include "pc/cp850.h"
#include "pc/utf8.h"
#include "printers/backends.h"

namespace {

constexpr uint8_t FORM_FEED = 0x0C;
constexpr std::size_t CHUNK = 16384;  // input bytes converted at a time

// Input is converted into `out_` one chunk at a time and passed to `inner_` by drain(). The
// caller's job_end() is held back until `out_` is empty, so job_poll() has to keep being called
// after it: that is where the tail goes out and `inner_` learns of the end.
class filter_printer final : public byte_printer {
  public:
    filter_printer(std::unique_ptr<printer_backend> inner, printer_charset cs, bool ff)
        : inner_(std::move(inner)), charset_(cs), ff_(ff) {}

    printer_io open() override { return inner_->open(); }
    printer_io check() override { return inner_->check(); }
    int wait_fd() const override { return inner_->wait_fd(); }
    bool jobs() const override { return inner_->jobs(); }
    bool keeps_partial() const override { return inner_->keeps_partial(); }
    std::string job_error() const override { return inner_->job_error(); }
    std::optional<uint64_t> job_pages() const override { return inner_->job_pages(); }

    // `taken` counts input bytes, not converted ones, and ok means they are in `out_`, not that
    // the printer has them. While older output is stuck nothing is taken, so the caller offers the
    // same bytes again.
    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        taken = 0;
        printer_io r = drain();
        if (!out_done()) return r == printer_io::ok ? printer_io::would_block : r;
        // Conversion starts only with `out_` empty, so it never holds more than one chunk's output
        // plus a closing form feed.
        std::size_t k = std::min(n, CHUNK);
        convert(p, k);
        taken = k;
        if (k > 0) last_ = p[k - 1];
        // The result is dropped because these bytes already count as taken; what remains goes out
        // at the next write() or job_poll().
        drain();
        return printer_io::ok;
    }

    void job_begin(const job_info& j) override {
        out_.clear();
        head_ = 0;
        // An empty job thus counts as already ended by a form feed and gets none.
        last_ = FORM_FEED;
        ending_ = end_told_ = broken_seen_ = away_seen_ = false;
        inner_->job_begin(j);
    }

    void job_end() override {
        ending_ = true;
        if (ff_ && last_ != FORM_FEED) out_.push_back(FORM_FEED);
    }

    job_state job_poll() override {
        // Comes before the flags are looked at, since drain() may set them.
        if (ending_ && !out_done()) drain();
        if (away_seen_) {
            broken();
            away_seen_ = false;
            return job_state::away;
        }
        if (broken_seen_) return broken();
        if (ending_ && !out_done()) return job_state::running;
        // Polls repeat while the printer works, but `inner_` must hear of the end once per
        // attempt.
        if (ending_ && !end_told_) {
            end_told_ = true;
            inner_->job_end();
        }
        job_state s = inner_->job_poll();
        if (s == job_state::away) {
            broken();  // the same fresh start, but nothing reached the printer
            return s;
        }
        return s == job_state::broken ? broken() : s;
    }

    void job_cancel() override {
        out_.clear();
        head_ = 0;
        inner_->job_cancel();
    }

  private:
    // The job goes again from its start: nothing converted is kept, and its end comes anew.
    job_state broken() {
        out_.clear();
        head_ = 0;
        ending_ = end_told_ = broken_seen_ = false;
        return job_state::broken;
    }

    // Bytes before `head_` were accepted by `inner_`.
    bool out_done() const { return head_ == out_.size(); }

    printer_io drain() {
        while (!out_done()) {
            std::size_t t = 0;
            printer_io r = inner_->write(out_.data() + head_, out_.size() - head_, t);
            head_ += std::min(t, out_.size() - head_);
            if (r != printer_io::ok || t == 0) {
                // A job backend may report broken or away only once, as the IPP one does, so an
                // answer fetched here is kept in a flag for our own job_poll().
                job_state st = r != printer_io::ok && r != printer_io::would_block && inner_->jobs()
                                   ? inner_->job_poll()
                                   : job_state::running;
                if (st == job_state::broken || st == job_state::away) {
                    out_.clear();
                    head_ = 0;
                    (st == job_state::broken ? broken_seen_ : away_seen_) = true;
                }
                return r;
            }
        }
        out_.clear();
        head_ = 0;
        return printer_io::ok;
    }

    void convert(const uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            uint8_t c = p[i];
            // ASCII and control codes pass unchanged. With cp437, 0x41 0x82 (A, é) becomes 41 C3
            // A9: two bytes in, three out.
            if (c < 0x80 || charset_ == printer_charset::none ||
                charset_ == printer_charset::unset) {
                out_.push_back(c);
            } else if (charset_ == printer_charset::cp437) {
                utf8_append(out_, cp437_glyph(c));
            } else {
                utf8_append(out_, cp850_glyph(c));
            }
        }
    }

    std::unique_ptr<printer_backend> inner_;
    printer_charset charset_;
    bool ff_;
    std::vector<uint8_t> out_;
    std::size_t head_ = 0;
    // The last input byte, before conversion.
    uint8_t last_ = FORM_FEED;
    bool ending_ = false;
    bool end_told_ = false;
    bool broken_seen_ = false;
    bool away_seen_ = false;  // the printer was away: the job waits for it
};

}  // namespace

std::unique_ptr<printer_backend> printer_filter(std::unique_ptr<printer_backend> inner,
                                                printer_charset charset, bool ff) {
    return std::make_unique<filter_printer>(std::move(inner), charset, ff);
}
