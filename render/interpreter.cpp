// The interpreter's state machine: printable bytes become glyphs at the head's position,
// control codes move the head and the paper, and an escape's bytes are gathered (their
// length known from the command table) before the command acts, so a command split
// across two pieces of input works as one that came whole.
#include "render/interpreter.h"

#include <algorithm>

#include "render/charsets.h"

namespace {

// Distances are whole numbers of RENDER_UNITS to the inch. The raster case's step of 3 * h for
// h/3600 inch holds only while an inch is 10800 units, so that constant can't be changed alone.
constexpr int64_t INCH = RENDER_UNITS;
constexpr int64_t LINE_DEFAULT = INCH / 6;
constexpr int64_t PRINTABLE = 8 * INCH;
constexpr int64_t PRINTABLE_WIDE = 136 * INCH / 10;
constexpr int64_t FORM_DEFAULT = 11 * INCH;
constexpr int64_t FORM_MAX = 22 * INCH;  // the longest form ESC C takes
constexpr uint8_t ESC = 0x1B;

// Dots per inch across of each bit-image mode.
int mode_dpi(int m) {
    // Must agree with the modes escape_column_bytes accepts: graphics() draws nothing unless both
    // give a value above 0.
    switch (m) {
        case 0: case 32: return 60;
        case 1: case 2: case 33: return 120;
        case 3: return 240;
        case 4: return 80;
        case 5: return 72;
        case 6: case 38: return 90;
        case 7: return 144;
        case 39: case 71: return 180;
        case 40: case 72: case 73: return 360;
    }
    return 0;
}

// Low byte first, as two's complement: FF FF is -1, so a relative move can go back.
int16_t signed16(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }
unsigned word(const uint8_t* p) { return p[0] | unsigned(p[1]) << 8; }

}  // namespace

// epson_, lq_ and printable_ are settled before the body runs because reset() takes the right
// margin from printable_.
render_interpreter::render_interpreter(const render_setup& setup, render_sink& sink)
    : setup_(setup),
      sink_(sink),
      epson_(setup.emulation == render_emulation::fx || setup.emulation == render_emulation::lq),
      lq_(setup.emulation == render_emulation::lq),
      printable_(setup.wide ? PRINTABLE_WIDE : PRINTABLE) {
    reset();
}

// The power-on state, as ESC @ also makes it; the paper stays where it is.
void render_interpreter::reset() {
    // y_ is left alone, and so are the page's counts and marks, so a reset in mid-page does not
    // end the page.
    left_ = 0;
    right_ = printable_;
    x_ = 0;
    pitch_ = 10;
    condensed_ = wide_ = wide_line_ = tall_ = false;
    bold_ = double_strike_ = italic_ = underline_ = nlq_ = false;
    // hmi_ at 0 means the pitch decides the advance; a value above 0 overrides pitch and condensed
    // in base_advance().
    char_space_ = hmi_ = 0;
    international_ = 0;
    italic_table_ = upper_controls_ = ibm_autolf_ = false;
    line_ = LINE_DEFAULT;
    ibm_stored_line_ = LINE_DEFAULT;
    form_ = FORM_DEFAULT;
    skip_ = top_ = 0;
    // With bottom_ at 0 there is no page format in force, and feed_down() goes by form_ and skip_
    // instead.
    bottom_ = 0;
    // 0 means no unit has been set: each command then uses its own default, such as 1/60 inch for
    // ESC $ and 1/360 for the ESC ( commands.
    unit_ = 0;
    // An empty list is the default stops, every 8 columns. Tabs that were cleared by command are
    // held as a single -1 instead.
    tabs_.clear();
    vtabs_.clear();
    for (int i = 0; i < 4; ++i) k_modes_[i] = i;
}

void render_interpreter::feed(const uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) byte(p[i]);
}

void render_interpreter::finish() {
    // A command still waiting for bytes is dropped, not carried out with what has come.
    pending_.clear();
    cmd_ = nullptr;
    escape_ = false;
    print_left_ = 0;
    // A page with marks is ended here, and so is the first page of a job that ended none. After a
    // closing form feed there is nothing more to end.
    if (marked_ || pages_ == 0) {
        blank_run_ = 0;
        page_end();
    }
}

void render_interpreter::byte(uint8_t c) {
    // The order of these tests matters. Bytes owed to a print count come first, then those of an
    // open command, so a 1B or 0A inside such data is never taken for an escape or a line feed.
    if (print_left_ > 0) {
        --print_left_;
        print(c, true);
        return;
    }
    if (cmd_) {
        pending_.push_back(c);
        if (pending_.size() >= need_) {
            // need_ may have been only the length of the header, so it is asked again now that
            // more bytes are here. The command runs only when the new answer is also met.
            need_ = need();
            if (pending_.size() >= need_) execute();
        }
        return;
    }
    if (escape_) {
        escape_ = false;
        command_byte(c);
        return;
    }
    // Plain text has no escapes and no upper control codes: 80 to FF always print.
    if (setup_.emulation == render_emulation::text) {
        if (c < 0x20 || c == 0x7F) {
            control(c);
        } else {
            print(c, false);
        }
        return;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0 && upper_controls_)) {
        // Dropping the top bit makes an upper control act as its lower twin: 8A feeds a line and
        // 9B begins an escape.
        control(c & 0x7F);
        return;
    }
    print(c, false);
}

void render_interpreter::command_byte(uint8_t c) {
    cmd_ = escape_find(setup_.emulation, c);
    if (!cmd_) return;  // an unknown command: its code byte goes with the escape
    pending_.assign(1, c);
    // Both belong to one raster command. Left over from the last one, they would make need() start
    // its scan in the wrong place.
    rle_at_ = rle_done_ = 0;
    need_ = need();
    if (pending_.size() >= need_) execute();
}

void render_interpreter::control(uint8_t c) {
    bool text = setup_.emulation == render_emulation::text;
    switch (c) {
        case '\r':
            carriage_return();
            return;
        case '\n':
            line_feed();
            return;
        case '\f':
            form_feed();
            return;
        case '\t':
            tab();
            return;
        case '\b':
            // Goes back by the width in force now, not by that of the character last printed, and
            // stops at the left margin.
            x_ = std::max(left_, x_ - advance());
            return;
    }
    if (text) return;
    switch (c) {
        case ESC:
            escape_ = true;
            return;
        case 0x0B:
            vertical_tab();
            return;
        case 0x0E:
            // Wide for this line only: a carriage return, line feed or form feed clears it, while
            // wide_ stays until it is switched off.
            wide_line_ = true;
            return;
        case 0x14:
            wide_line_ = false;
            return;
        case 0x0F:
            condensed_ = true;
            hmi_ = 0;
            return;
        case 0x12:
            condensed_ = false;
            hmi_ = 0;
            return;
    }
    // NUL, BEL, DC1, DC3, CAN, DEL and the rest make no mark.
}

// The whole length of the command in pending_ (code byte first), as far as the bytes
// so far tell; a value beyond pending_.size() asks for more.
std::size_t render_interpreter::need() {
    const std::size_t have = pending_.size();
    const uint8_t* p = pending_.data();
    switch (cmd_->shape) {
        case escape_shape::fixed:
            return 1 + cmd_->params;
        case escape_shape::nul_list:
            // have > 1 keeps the code byte from being taken for the end. Without a NUL the list
            // closes after params + 1 bytes: with params 32, at 34 bytes including the code.
            if ((have > 1 && p[have - 1] == 0) || have >= 2u + cmd_->params) return have;
            return have + 1;
        case escape_shape::channel_list:
            // The channel byte may itself be 0, so a NUL counts as the end only from the third
            // byte on.
            if ((have > 2 && p[have - 1] == 0) || have >= 3u + cmd_->params) return have;
            return have + 1;
        case escape_shape::page_length:
            // ESC C 66 is two bytes with its code; ESC C 0 11 is three, since the 0 says that
            // inches follow.
            return have >= 2 && p[1] == 0 ? 3 : 2;
        case escape_shape::bit_image:
            if (have < 4) return 4;
            // For a one-byte mode, nL 100 and nH 1 are 356 columns, so the whole command is 360
            // bytes.
            return 4 + std::size_t(word(p + 2)) * escape_column_bytes(setup_.emulation, p[1]);
        case escape_shape::bit_image_k: {
            if (have < 3) return 3;
            // K, L, Y and Z (the last as the fallback) stand for slots 0 to 3. execute() must map
            // them the same way, or the length gathered would not fit the mode drawn.
            int slot = p[0] == 'K' ? 0 : p[0] == 'L' ? 1 : p[0] == 'Y' ? 2 : 3;
            return 3 + std::size_t(word(p + 1)) *
                           escape_column_bytes(setup_.emulation, k_modes_[slot]);
        }
        case escape_shape::nine_dot:
            if (have < 4) return 4;
            return 4 + 2 * std::size_t(word(p + 2));
        case escape_shape::length16: {
            // Code byte, parameters and the two count bytes. With one parameter the head is 4
            // bytes, and a count of 2 makes the command 6.
            std::size_t head = 1u + cmd_->params + 2;
            if (have < head) return head;
            return head + word(p + head - 2);
        }
        case escape_shape::raster: {
            if (have < 7) return 7;
            // Each row is padded to whole bytes: 10 dots take 2 bytes, so 24 rows unpack to 48.
            std::size_t out = std::size_t(p[4]) * ((word(p + 5) + 7) / 8);
            if (p[1] == 0) return 7 + out;
            if (p[1] != 1) return 7;  // a compression we do not know: the header only
            // 7 is the first byte after the header. 0 marks a scan not yet begun, as the scan
            // keeps its place between calls instead of going over the data again for each new
            // byte.
            if (rle_at_ == 0) rle_at_ = 7;
            // Run-length: a counter below 128 is n + 1 bytes as they are, else 257 - n
            // copies of the one byte that follows.
            while (rle_done_ < out) {
                if (have <= rle_at_) return rle_at_ + 1;
                uint8_t n = p[rle_at_];
                std::size_t run = n < 128 ? n + 1u : 257u - n;
                std::size_t size = n < 128 ? run : 1;
                // rle_at_ moves on only when a whole run is here, so it always points at a
                // counter. A counter of 3 needs 4 bytes after it; one of 254 needs 1 and yields 3.
                if (have < rle_at_ + 1 + size) return rle_at_ + 1 + size;
                rle_at_ += 1 + size;
                rle_done_ += run;
            }
            return rle_at_;
        }
        case escape_shape::download: {
            if (have < 4) return 4;
            int first = p[2], last = p[3];
            std::size_t at = 4;
            for (int ch = first; ch <= last; ++ch) {
                if (!lq_) {
                    at += 12;  // the attribute byte and 11 columns
                    continue;
                }
                // On an LQ each character carries its own size in its second byte, so the length
                // is found one character at a time. On the others characters 65 to 66 make 4 + 24
                // = 28 bytes at once.
                if (have < at + 3) return at + 3;
                at += 3 + std::size_t(p[at + 1]) * 3;
            }
            return at;
        }
        case escape_shape::print_count:
            // Only the count is gathered. The characters it covers go straight from byte() to
            // print(), through print_left_.
            return 3;
        case escape_shape::print_one:
            return 2;
    }
    return have;
}

void render_interpreter::execute() {
    const escape_command* cmd = cmd_;
    // Cleared first, so that the next byte is read afresh whichever way this function returns.
    // pending_ keeps its bytes until the next command begins, so p stays good throughout.
    cmd_ = nullptr;
    const uint8_t* p = pending_.data();
    const uint8_t code = p[0];
    const uint8_t n = pending_.size() > 1 ? p[1] : 0;
    const bool ibm = !epson_;
    switch (cmd->shape) {
        case escape_shape::bit_image:
            graphics(n, word(p + 2), p + 4);
            return;
        case escape_shape::bit_image_k: {
            int slot = code == 'K' ? 0 : code == 'L' ? 1 : code == 'Y' ? 2 : 3;
            graphics(k_modes_[slot], word(p + 1), p + 3);
            return;
        }
        case escape_shape::nine_dot: {
            int cols = word(p + 2);
            // Only modes 0 and 1 are drawn; any other has its data swallowed without a mark or a
            // move of the head.
            int dpi = n == 0 ? 60 : n == 1 ? 120 : 0;
            if (dpi) band(INCH / dpi, dpi, 72, 9, cols, 2, p + 4, true);
            return;
        }
        case escape_shape::length16: {
            std::size_t head = 1u + cmd->params + 2;
            extended(cmd->params ? p[1] : 0, p + head, pending_.size() - head);
            return;
        }
        case escape_shape::raster: {
            int v = p[2], h = p[3], rows = p[4], cols = word(p + 5);
            // v and h are dot spacings in 1/3600 inch and must divide it evenly to give a whole
            // resolution: 10 is 360 dots per inch, 20 is 180.
            if ((p[1] != 0 && p[1] != 1) || v == 0 || h == 0 || 3600 % v || 3600 % h) return;
            std::size_t stride = (std::size_t(cols) + 7) / 8;
            std::vector<uint8_t> plain;
            const uint8_t* data = p + 7;
            if (p[1] == 1) {
                plain.reserve(rows * stride);
                std::size_t at = 7;
                while (plain.size() < rows * stride && at < pending_.size()) {
                    uint8_t k = p[at++];
                    if (k < 128) {
                        plain.insert(plain.end(), p + at, p + at + k + 1);
                        at += k + 1;
                    } else {
                        plain.insert(plain.end(), 257u - k, p[at++]);
                    }
                }
                // The last run may go past the final row, so the result is cut to the exact size
                // that the row copies below rely on.
                plain.resize(rows * stride);
                data = plain.data();
            }
            render_dots d{x_, y_, 3600 / h, 3600 / v, cols, rows, {}};
            int64_t step = 3 * h;  // units a dot across: h/3600 inch
            // The whole dots that fit before the right margin; the clamp gives 0 when the head is
            // already at or past it.
            int fit = static_cast<int>(std::clamp<int64_t>((right_ - x_) / step, 0, cols));
            if (fit < cols) {
                // Dots beyond the right margin are not printed.
                d.width = fit;
                std::size_t s2 = (std::size_t(fit) + 7) / 8;
                for (int r = 0; r < rows; ++r)
                    d.bits.insert(d.bits.end(), data + r * stride, data + r * stride + s2);
                // The last byte of a clipped row may still hold dots past the margin. With 3 dots
                // left in it the mask is E0, which keeps the three leftmost.
                if (fit % 8)
                    for (int r = 0; r < rows; ++r)
                        d.bits[r * s2 + s2 - 1] &= static_cast<uint8_t>(0xFF00 >> (fit % 8));
            } else {
                d.bits.assign(data, data + rows * stride);
            }
            // Unlike band(), this does not look for a set dot, so even an empty raster marks the
            // page.
            if (d.width > 0 && rows > 0) emit_dots(std::move(d));
            // The head moves by the full width asked for, clipped dots included, but not past the
            // right margin.
            x_ = std::min(right_, x_ + cols * step);
            return;
        }
        case escape_shape::download:
        case escape_shape::nul_list:
        case escape_shape::channel_list:
        case escape_shape::page_length:
        case escape_shape::fixed:
            break;
        case escape_shape::print_count:
            // A count of 0 leaves nothing owed, and the next byte is read as usual.
            print_left_ = word(p + 1);
            return;
        case escape_shape::print_one:
            print(n, true);
            return;
    }
    // ESC 3 with 36 gives 36/216, a sixth of an inch; an LQ needs 30 for the same.
    const int64_t vunit = lq_ ? INCH / 180 : INCH / 216;  // ESC 3 and ESC J
    switch (code) {
        case '@':
            reset();
            return;
        case 'E':
            bold_ = true;
            return;
        case 'F':
            bold_ = false;
            return;
        case 'G':
            double_strike_ = true;
            return;
        case 'H':
            double_strike_ = false;
            return;
        case '4':
            if (epson_) italic_ = true;
            return;
        case '5':
            if (epson_) italic_ = false;
            else ibm_autolf_ = n & 1;
            return;
        case '-':
            underline_ = n & 1;
            return;
        case 0x0F:
            condensed_ = true;
            hmi_ = 0;
            return;
        case 0x0E:
            wide_line_ = true;
            return;
        case 'P':
            if (epson_) {
                pitch_ = 10;
                hmi_ = 0;
            }
            return;
        case 'M':
            pitch_ = 12;
            hmi_ = 0;
            return;
        case 'g':
            pitch_ = 15;
            hmi_ = 0;
            return;
        case ':':
            if (ibm) {
                pitch_ = 12;
                hmi_ = 0;
            }
            return;
        case 'W':
            wide_ = n & 1;
            // Switching wide off also ends a wide line begun by SO, as advance() doubles for
            // either flag.
            if (!wide_) wide_line_ = false;
            return;
        case 'w':
            tall_ = n & 1;
            return;
        case '!':
            // One byte sets all these styles at once, so a clear bit switches its style off: 36
            // (32 + 4) is wide and condensed at 10 to the inch, with bold, italic and the rest
            // off.
            pitch_ = n & 1 ? 12 : 10;
            condensed_ = n & 4;
            bold_ = n & 8;
            double_strike_ = n & 16;
            wide_ = n & 32;
            if (!wide_) wide_line_ = false;
            italic_ = n & 64;
            underline_ = n & 128;
            hmi_ = 0;
            return;
        case '0':
            line_ = INCH / 8;
            return;
        case '1':
            line_ = 7 * INCH / 72;
            return;
        case '2':
            // An IBM's ESC A only stores a spacing, and this command puts it in force. On an Epson
            // ESC A acts at once and this goes back to 1/6 inch.
            line_ = ibm ? ibm_stored_line_ : LINE_DEFAULT;
            return;
        case '3':
            line_ = n * vunit;
            return;
        case 'A':
            if (ibm) ibm_stored_line_ = n * INCH / 72;
            else line_ = n * (lq_ ? INCH / 60 : INCH / 72);
            return;
        case '+':
            line_ = n * INCH / 360;
            return;
        case 'J':
            feed_down(n * vunit);
            return;
        case 'j':
            // The paper goes back no further than the top margin, so a page already ended is never
            // reached again.
            if (epson_) y_ = std::max(top_, y_ - n * vunit);
            return;
        case 'C': {
            // Lines are turned into a length at the spacing now in force: 66 lines at 1/6 inch are
            // 11 inches, and a later change of spacing does not alter the form.
            int64_t len = n != 0 ? n * line_ : pending_[2] * INCH;
            if (len > 0 && len <= FORM_MAX) {
                form_ = len;
                // A new form length cancels the bottom margin, otherwise feed_down() would go on
                // ending pages there.
                bottom_ = 0;
            }
            return;
        }
        case 'N':
            if (n > 0 && n * line_ < form_) skip_ = n * line_;
            return;
        case 'O':
            skip_ = 0;
            return;
        case 'l':
            // Margins count columns of the plain pitch, not doubled for wide print. One at or past
            // the right margin is refused, so left_ stays below right_.
            if (n * base_advance() < right_) left_ = n * base_advance();
            x_ = std::max(x_, left_);
            return;
        case 'Q':
            if (epson_ && n * base_advance() > left_ && n * base_advance() <= printable_)
                right_ = n * base_advance();
            return;
        case 'X':
            if (ibm) {
                // A 0 keeps the margin as it is. Columns count from 1, so a left of 1 is position
                // 0, while the right one is the far edge of its column. Both are taken or neither.
                int64_t l = p[1] ? (p[1] - 1) * base_advance() : left_;
                int64_t r = p[2] ? p[2] * base_advance() : right_;
                if (l < r && r <= printable_) {
                    left_ = l;
                    right_ = r;
                    x_ = std::max(x_, left_);
                }
            }
            return;
        case 'D': {
            tabs_.clear();
            int64_t last = -1;
            for (std::size_t i = 1; i < pending_.size() && pending_[i] != 0; ++i) {
                int64_t at = pending_[i] * base_advance();
                // Only rising stops are kept: 8, 16, 12, 24 gives 8, 16 and 24. They are stored as
                // distances, so a later change of pitch does not move them.
                if (at > last) tabs_.push_back(last = at);
            }
            if (tabs_.empty()) tabs_.push_back(-1);  // tabs cleared: HT does nothing
            return;
        }
        case 'B':
        case 'b': {
            std::size_t from = code == 'b' ? 2 : 1;
            if (code == 'b' && n != 0) return;  // channels other than 0 are not selected
            vtabs_.clear();
            int64_t last = -1;
            for (std::size_t i = from; i < pending_.size() && pending_[i] != 0; ++i) {
                int64_t at = pending_[i] * line_;
                // Stops at or past the end of the form are left out too. An empty list makes VT a
                // plain line feed.
                if (at > last && at < form_) vtabs_.push_back(last = at);
            }
            return;
        }
        case 'R':
            // An empty list brings back the default stops, unlike ESC D with no stops, which
            // leaves none.
            if (ibm) tabs_.clear();
            else international_ = n;
            return;
        case '$': {
            int64_t at = left_ + word(p + 1) * (unit_ ? unit_ : INCH / 60);
            // A position at or past the right margin is ignored, not pulled back to it.
            if (at < right_) x_ = at;
            return;
        }
        case '\\': {
            int64_t at = x_ + signed16(p + 1) * (unit_ ? unit_ : lq_ ? INCH / 180 : INCH / 120);
            if (at >= left_ && at < right_) x_ = at;
            return;
        }
        case ' ':
            char_space_ = n * (lq_ ? INCH / 180 : INCH / 120);
            return;
        case 'c':
            // At most 1080/360, that is 3 inches. 0 hands the advance back to the pitch.
            if (lq_) hmi_ = std::min<int64_t>(word(p + 1), 1080) * INCH / 360;
            return;
        case 't':
            italic_table_ = n == 0 || n == '0';
            return;
        case '6':
            upper_controls_ = false;
            return;
        case '7':
            upper_controls_ = true;
            return;
        case 'x':
            nlq_ = n & 1;
            return;
        case 'I':
            if (ibm) nlq_ = n & 2;
            return;
        case '?': {
            int slot = p[1] == 'K' ? 0 : p[1] == 'L' ? 1 : p[1] == 'Y' ? 2 : p[1] == 'Z' ? 3 : -1;
            // A mode without a column size is refused, so that need() can always tell the length
            // of a later ESC K, L, Y or Z.
            if (slot >= 0 && escape_column_bytes(setup_.emulation, p[2]) > 0)
                k_modes_[slot] = p[2];
            return;
        }
    }
    // The rest (typeface, speed, direction, sheet feeder, colour, ...) change nothing on
    // the page we draw.
}

// ESC ( c nL nH ... (ESC/P2) and ESC [ c nL nH ... (IBM), with d their n data bytes.
void render_interpreter::extended(uint8_t sel, const uint8_t* d, std::size_t n) {
    if (!epson_) {
        if (sel == '@' && n >= 4) {
            // For both height and width, 1 is normal and 2 is double; other values leave the
            // setting as it was.
            if ((d[2] & 0x0F) == 1) tall_ = false;
            if ((d[2] & 0x0F) == 2) tall_ = true;
            if (d[3] == 1) wide_ = false;
            if (d[3] == 2) wide_ = true;
        }
        return;
    }
    const int64_t unit = unit_ ? unit_ : INCH / 360;
    switch (sel) {
        case 'U':
            // d[0] counts 1/3600 inch: 10 makes the unit 1/360 inch. A value that doesn't divide
            // 3600 is ignored.
            if (n >= 1 && d[0] != 0 && 3600 % d[0] == 0) unit_ = d[0] * INCH / 3600;
            return;
        case 'C':
            if (n >= 2 && word(d) > 0 && word(d) * unit <= FORM_MAX) {
                form_ = word(d) * unit;
                bottom_ = 0;
            }
            return;
        case 'c':
            if (n >= 4 && word(d) < word(d + 2) && word(d + 2) * unit <= FORM_MAX) {
                top_ = word(d) * unit;
                bottom_ = word(d + 2) * unit;
                // The form grows to hold the bottom margin if need be, and a head above the new
                // top margin is brought down to it.
                form_ = std::max(form_, bottom_);
                y_ = std::max(y_, top_);
            }
            return;
        case 'V':
            if (n >= 2) {
                // Measured from the top margin, not from the edge of the paper.
                int64_t at = top_ + word(d) * unit;
                if (at < y_) return;  // the paper is not fed back
                feed_down(at - y_);
            }
            return;
        case 'v':
            if (n >= 2 && signed16(d) > 0) feed_down(signed16(d) * unit);
            return;
        case '^':
            for (std::size_t i = 0; i < n; ++i) print(d[i], true);
            return;
        case '-':
            if (n >= 3 && d[1] == 1) underline_ = d[2] != 0;
            return;
    }
}

char32_t render_interpreter::glyph_of(uint8_t c, bool whole_chart, bool& italic) const {
    italic = false;
    // With the italic table C1 is an italic A (41). Characters sent as data skip this and get the
    // code page's own glyph for C1.
    if (c >= 0x80 && italic_table_ && !whole_chart) {
        italic = true;
        c &= 0x7F;
    }
    if (c < 0x80 && international_ != 0 && setup_.emulation != render_emulation::text) {
        char32_t g = international_glyph(international_, c);
        // Only the few codes a national set replaces come back different; the others go on to the
        // code page.
        if (g != c) return g;
    }
    return code_page_glyph(setup_.code_page, c);
}

void render_interpreter::print(uint8_t c, bool whole_chart) {
    bool italic_char;
    char32_t g = glyph_of(c, whole_chart, italic_char);
    int64_t adv = advance();
    if (x_ + adv > right_) {
        // The line is full: the printer returns and feeds before this character.
        carriage_return();
        // carriage_return() has already fed the paper when auto line feed is on; feeding again
        // would leave a blank line.
        if (!(setup_.autolf || ibm_autolf_)) line_feed();
        if (x_ + adv > right_) return;  // wider than the whole line between the margins
    }
    // A space moves the head but makes no mark, unless it is underlined, so a page of plain spaces
    // still counts as blank.
    if ((g != U' ' || underline_) && g != 0) {
        // Past the limit glyphs are dropped, but the page stays marked and the head moves on, so
        // the layout and page count don't change.
        if (glyphs_ < PAGE_GLYPHS) {
            uint8_t style = (bold_ ? STYLE_BOLD : 0) | (double_strike_ ? STYLE_DOUBLE_STRIKE : 0) |
                            (italic_ || italic_char ? STYLE_ITALIC : 0) |
                            (underline_ ? STYLE_UNDERLINE : 0) |
                            (nlq_ ? STYLE_LETTER_QUALITY : 0);
            sink_.glyph({g, x_, y_, adv, style, tall_});
            ++glyphs_;
        }
        marked_ = true;
    }
    // Added after the character only: it is neither in the width given to the sink nor in the test
    // against the right margin.
    int64_t space = char_space_ * (wide_ || wide_line_ ? 2 : 1);
    x_ += adv + space;
}

void render_interpreter::graphics(int mode, int cols, const uint8_t* d) {
    int bytes = escape_column_bytes(setup_.emulation, mode);
    int dpi = mode_dpi(mode);
    if (bytes == 0 || dpi == 0) return;
    // Each band on an LQ is equally tall: 8 dots at 60, 24 at 180 and 48 at 360 are all 8/60 inch.
    int dpi_y = bytes == 1 ? (lq_ ? 60 : 72) : bytes == 3 ? 180 : 360;
    band(INCH / dpi, dpi, dpi_y, bytes * 8, cols, bytes, d, false);
}

// A band of column-ordered dots (each column `bytes_per_column` bytes, the top dot in the
// first byte's most significant bit; for 9-dot graphics the 9th dot in the second byte's).
void render_interpreter::band(int64_t step_x, int dpi_x, int dpi_y, int rows, int cols,
                              int bytes_per_column, const uint8_t* d, bool nine) {
    int fit = static_cast<int>(std::clamp<int64_t>((right_ - x_) / step_x, 0, cols));
    render_dots out{x_, y_, dpi_x, dpi_y, fit, rows, {}};
    std::size_t stride = (std::size_t(fit) + 7) / 8;
    out.bits.assign(stride * rows, 0);
    bool any = false;
    for (int c = 0; c < fit; ++c) {
        const uint8_t* col = d + std::size_t(c) * bytes_per_column;
        // Turns columns into rows, with the leftmost dot in the top bit: column 10 goes to bit 20
        // of a row's second byte.
        uint8_t bit = static_cast<uint8_t>(0x80 >> (c % 8));
        for (int r = 0; r < rows; ++r) {
            int b = r / 8;
            bool on = nine && r == 8 ? col[1] & 0x80 : col[b] & (0x80 >> (r % 8));
            if (on) {
                out.bits[r * stride + c / 8] |= bit;
                any = true;
            }
        }
    }
    // A band with no dot set moves the head but leaves the page blank.
    if (any) emit_dots(std::move(out));
    x_ = std::min(right_, x_ + cols * step_x);
}

void render_interpreter::emit_dots(render_dots&& d) {
    // Set before the limit is tested, so a page whose dots are dropped still counts as printed on.
    marked_ = true;
    if (dot_bytes_ + d.bits.size() > PAGE_DOT_BYTES) return;
    dot_bytes_ += d.bits.size();
    sink_.dots(d);
}

void render_interpreter::carriage_return() {
    x_ = left_;
    wide_line_ = false;
    // With auto line feed, a CR followed by an LF therefore feeds two lines.
    if (setup_.autolf || ibm_autolf_) line_feed();
}

void render_interpreter::line_feed() {
    x_ = left_;
    wide_line_ = false;
    feed_down(line_);
}

// The paper moves up by dy: past the bottom of the form (or into the skip over the
// perforation) the next form begins.
void render_interpreter::feed_down(int64_t dy) {
    y_ += dy;
    if (bottom_ > 0) {
        // ESC/P2's page format: past the bottom margin the next page's top margin.
        if (y_ >= bottom_) form_feed();
        return;
    }
    if (skip_ > 0 && y_ >= form_ - skip_) {
        form_feed();
        return;
    }
    if (y_ < form_) return;
    // Continuous paper: what went past the end of this form is on the next one.
    int64_t over = y_ - form_;
    page_end();
    // With 11-inch forms, a feed that reaches 25 inches ends two pages and leaves the head at 3.
    // The bound on k keeps a huge feed over a short form from looping long, and the remainder
    // below still puts y_ inside the form.
    for (int k = 0; over >= form_ && k <= BLANK_RUN; ++k) {
        page_end();
        over -= form_;
    }
    y_ = over % form_;
}

void render_interpreter::form_feed() {
    page_end();
    x_ = left_;
    y_ = top_;
    wide_line_ = false;
}

void render_interpreter::page_end() {
    if (marked_) {
        // Blank pages in a row are passed on up to BLANK_RUN, and further ones are dropped until a
        // page has a mark. The early return can skip the resets, as both counts grow only on a
        // marked page.
        blank_run_ = 0;
    } else if (++blank_run_ > BLANK_RUN) {
        return;
    }
    sink_.page_end();
    ++pages_;
    marked_ = false;
    glyphs_ = 0;
    dot_bytes_ = 0;
}

void render_interpreter::tab() {
    // Stops are measured from the left margin, so they move with it.
    int64_t rel = x_ - left_;
    int64_t next = -1;
    if (tabs_.empty()) {
        int64_t every = 8 * base_advance();
        // Always moves on by at least one unit: from column 3 to 8, and from column 8 to 16.
        next = (rel / every + 1) * every;
    } else {
        for (int64_t t : tabs_) {
            if (t > rel) {
                next = t;
                break;
            }
        }
    }
    // next is still -1 when no stop lies ahead, which is also how the lone -1 of cleared tabs has
    // no effect. A stop at or past the right margin is ignored.
    if (next >= 0 && left_ + next < right_) x_ = left_ + next;
}

void render_interpreter::vertical_tab() {
    x_ = left_;
    if (vtabs_.empty()) {
        line_feed();
        return;
    }
    for (int64_t t : vtabs_) {
        // Only a stop strictly below the head counts, so repeated VTs step down the list; after
        // the last one the page is ended.
        if (t > y_) {
            feed_down(t - y_);
            return;
        }
    }
    form_feed();
}

int64_t render_interpreter::base_advance() const {
    // The order is the precedence: a set advance beats the pitch, and 15 to the inch beats
    // condensed.
    if (hmi_ > 0) return hmi_;
    if (setup_.emulation == render_emulation::text) return INCH / 10;
    if (pitch_ == 15) return INCH / 15;  // condensed has no 15 cpi form
    if (condensed_) return pitch_ == 12 ? INCH / 20 : INCH * 7 / 120;  // 20 or 17.14 cpi
    return pitch_ == 12 ? INCH / 12 : INCH / 10;
}

int64_t render_interpreter::advance() const {
    return base_advance() * (wide_ || wide_line_ ? 2 : 1);
}
