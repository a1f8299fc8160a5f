// The job history and the job log's reader.
#include "server/job_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "proto/station_address.h"

namespace {

// Holds finished jobs in memory and rebuilds them from the job log's text. history_load reads the
// end of the log and passes it to history_parse, which cuts it into lines, tracks the header in
// force and has read_record turn the fields into a job_record. Read-back and newly finished jobs
// both go through history_add, which drops the oldest above the limit and moves next_id past the
// ids it sees. Load the log before taking the first id, or a new job may get a number the log
// already uses. The list and the counter are plain globals without a lock, so callers must stay on
// one thread.
std::deque<job_record> jobs;
uint64_t next_id = 1;

// c_other stands for an unknown column: it keeps its place in the line so that the later fields
// still match their columns.
enum column { c_port, c_station, c_address, c_name, c_bytes, c_start, c_end, c_result,
              c_reason, c_retries, c_pages, c_id, c_other };

// Splits one CSV line in a single pass. Inside quotes a comma is text and a doubled quote is one
// quote, so "a ""b"", c" in quotes gives a "b", c as one field. An empty line gives one empty
// field, not none.
std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cur += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(std::move(cur));
    return out;
}

// Exact, case-sensitive match; several spellings may lead to one column.
column column_named(const std::string& n) {
    static const struct {
        const char* name;
        column c;
    } names[] = {{"port", c_port},       {"station", c_station}, {"address", c_address},
                 {"name", c_name},       {"job", c_name},        {"bytes", c_bytes},
                 {"start", c_start},     {"started", c_start},   {"end", c_end},
                 {"ended", c_end},       {"result", c_result},   {"outcome", c_result},
                 {"reason", c_reason},   {"retries", c_retries}, {"pages", c_pages},
                 {"id", c_id}};
    for (const auto& e : names) {
        if (n == e.name) return e.c;
    }
    return c_other;
}

bool number(const std::string& s, uint64_t& v) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the sum below
    // cannot overflow.
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// Reads exactly n digits from position at; the length check comes first, so short input fails
// instead of being read past its end.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    return true;
}

// "YYYY-MM-DD HH:MM:SS" local, or "YYYY-MM-DDTHH:MM:SS[.fff](Z|+HH:MM|+HHMM)".
bool parse_time(std::string_view s, time_t& out) {
    tm t{};
    int y, mo, d, h, mi, se;
    // The order matters: the size test stands before the first s[4], and || stops there for a
    // short string.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') ||
        !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, se))
        return false;
    // The day is not checked against its month: mktime and timegm carry 31 February over into
    // March. Second 60 admits a leap second.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = se;
    std::string_view zone = s.substr(19);
    // Fractions of a second are dropped, as time_t holds whole seconds.
    if (!zone.empty() && zone[0] == '.') {
        std::size_t k = 1;
        while (k < zone.size() && zone[k] >= '0' && zone[k] <= '9') ++k;
        zone = zone.substr(k);
    }
    if (zone.empty()) {
        // -1 has mktime work out whether summer time applied at that date.
        t.tm_isdst = -1;
        out = mktime(&t);
        return out != static_cast<time_t>(-1);
    }
    long offset = 0;
    if (zone == "Z") {
        offset = 0;
    } else if ((zone[0] == '+' || zone[0] == '-') && (zone.size() == 6 || zone.size() == 5)) {
        int zh, zm;
        bool colon = zone.size() == 6;
        if (!digits(zone, 1, 2, zh) || (colon && zone[3] != ':') ||
            !digits(zone, colon ? 4 : 3, 2, zm) || zh > 23 || zm > 59)
            return false;
        // Seconds east of UTC: +01:00 gives 3600, -0530 gives -19800.
        offset = (zh * 60L + zm) * 60L * (zone[0] == '-' ? -1 : 1);
    } else {
        return false;
    }
    // The fields are taken as UTC first, then the offset comes off: 18:40:01+01:00 becomes
    // 17:40:01 UTC.
    out = timegm(&t) - offset;
    return true;
}

// Matches the start only, so "printed, retried 2 times" still counts as "printed". Anything else
// gives an empty string, which makes read_record reject the line.
std::string outcome_of(const std::string& result) {
    for (const char* o : {"printed", "cancelled", "failed", "interrupted"}) {
        if (result.rfind(o, 0) == 0) return o;
    }
    return {};
}

bool read_record(const std::vector<std::string>& f, const std::vector<column>& cols,
                 job_record& r) {
    bool have_port = false, have_outcome = false;
    // Stops at the shorter of the two: surplus fields are ignored, and missing ones leave the
    // record's defaults.
    for (std::size_t i = 0; i < f.size() && i < cols.size(); ++i) {
        const std::string& v = f[i];
        uint64_t n = 0;
        switch (cols[i]) {
            case c_port: {
                // Takes "lpt2" as well as "2"; both are stored as port 1, counted from 0.
                std::string p = v.rfind("lpt", 0) == 0 ? v.substr(3) : v;
                if (!number(p, n) || n < 1 || n > 3) return false;
                r.port = static_cast<int>(n - 1);
                have_port = true;
                break;
            }
            case c_station: r.station = v; break;
            case c_address: {
                station_addr a;
                if (!parse_station(v, a)) return false;
                std::memcpy(r.address, a.data(), 6);
                break;
            }
            case c_bytes:
                if (!number(v, r.bytes)) return false;
                break;
            case c_start:
                if (!parse_time(v, r.start)) return false;
                break;
            case c_end:
                // An empty end is allowed and leaves 0.
                if (!v.empty() && !parse_time(v, r.end)) return false;
                break;
            case c_result:
                r.outcome = outcome_of(v);
                have_outcome = !r.outcome.empty();
                break;
            case c_reason: r.reason = v; break;
            case c_retries:
                if (!number(v, n) || n > UINT32_MAX) return false;
                r.retries = static_cast<uint32_t>(n);
                break;
            case c_pages:
                // Pages are optional: an empty or unreadable count leaves the field unset and does
                // not cost the record.
                if (number(v, n)) r.pages = n;
                break;
            case c_id:
                // Without an id the record keeps 0, and history_add then gives it one.
                if (!v.empty() && !number(v, r.id)) return false;
                break;
            case c_name:
            case c_other: break;
        }
    }
    // A failed job's reason ends with where its file was kept; a reprint needs it.
    constexpr std::string_view KEPT = "; kept as ";
    // Searched from the back, so the same words earlier in the error text do no harm: "jam; kept
    // as /s/1.failed" gives "/s/1.failed".
    std::size_t k = r.reason.rfind(KEPT);
    if (k != std::string::npos && r.reason.size() > 7 &&
        r.reason.compare(r.reason.size() - 7, 7, ".failed") == 0)
        r.spool = r.reason.substr(k + KEPT.size());
    // The station column holds the address when client.dat has no name for it.
    if (r.station == station_text(station_addr_at(r.address))) r.station.clear();
    return have_port && have_outcome;
}

}  // namespace

std::vector<job_record> history_parse(std::string_view text, std::string_view header) {
    // The columns for a log without a header line, in force until one is met.
    std::vector<column> cols = {c_port,  c_station, c_address, c_name,   c_bytes,
                                c_start, c_end,     c_result,  c_retries};
    auto set_header = [&](std::string_view line) {
        cols.clear();
        for (const std::string& n : fields(line)) cols.push_back(column_named(n));
    };
    if (header.rfind("port,", 0) == 0) set_header(header);
    std::vector<job_record> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) break;  // a line still being written
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.rfind("port,", 0) == 0) {
            set_header(line);
            continue;
        }
        job_record r;
        // A blank line ends here too: its single empty field is no port number.
        if (read_record(fields(line), cols, r)) out.push_back(std::move(r));
    }
    return out;
}

uint64_t history_take_id() {
    return next_id++;
}

void history_add(const job_record& r) {
    job_record rec = r;
    if (rec.id == 0) rec.id = history_take_id();
    // An id read from the log pushes the counter on: after a record with id 41 the next job gets
    // 42. Ids taken earlier by history_take_id are already below it.
    if (rec.id >= next_id) next_id = rec.id + 1;
    jobs.push_back(std::move(rec));
    while (jobs.size() > HISTORY_MAX) jobs.pop_front();
}

const std::deque<job_record>& history() {
    return jobs;
}

// A linear search, since jobs are added as they finish and ids need not be in order. The pointer
// holds until the record drops off the front or the history is reset.
job_record* history_find(uint64_t id) {
    for (job_record& r : jobs) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

std::string history_load(const std::string& path, std::string* columns) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then turns
    // away.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? std::string() : "open " + path + ": " + std::strerror(errno);
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return path + " is no regular file";
    }
    auto read_at = [&](off_t at, std::size_t n) {
        std::string s(n, '\0');
        ssize_t got = pread(fd, s.data(), n, at);
        s.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return s;
    };
    std::string first = read_at(0, 4096);
    std::string header = first.substr(0, first.find('\n'));
    off_t size = st.st_size;
    // A log of 600 KiB is read from byte 90112 on, the last 512 KiB.
    off_t from = size > static_cast<off_t>(HISTORY_READ_MAX) ? size - HISTORY_READ_MAX : 0;
    std::string tail = read_at(from, static_cast<std::size_t>(size - from));
    close(fd);
    // Cut into the middle of a line: that line is not whole.
    if (from > 0) tail.erase(0, tail.find('\n') == std::string::npos ? tail.size() : tail.find('\n') + 1);
    for (const job_record& r : history_parse(tail, header)) history_add(r);
    if (columns) {
        columns->clear();
        if (header.rfind("port,", 0) == 0) *columns = header;
        // The last header line of the tail, if there is one after the first.
        std::size_t at = tail.rfind("\nport,");
        // A header line without its newline is still being written and does not count; npos is
        // passed on when none was found.
        std::size_t end = at == std::string::npos ? at : tail.find('\n', at + 1);
        if (end != std::string::npos) *columns = tail.substr(at + 1, end - at - 1);
        if (!columns->empty() && columns->back() == '\r') columns->pop_back();
    }
    return {};
}

void history_reset() {
    jobs.clear();
    next_id = 1;
}
