// The JSON documents: nlohmann-json does the quoting and escaping.
#include "web/json.h"

#include <time.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "pc/cp437.h"
#include "web/text.h"

namespace {

using nlohmann::json;

// What web_text lets by (an overlong form) becomes U+FFFD rather than an exception.
std::string dump(const json& o) {
    // The indent of -1 writes everything on one line, which the event framing relies on: a line
    // break would end the event's data field.
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

json station(const web_station_ref& r) {
    return {{"address", web_text(r.address)}, {"name", web_text(r.name)}};
}

// Keys without a value stay in the object as null, so a reader finds the same set of keys in every
// job.
json job(const web_job& j) {
    json o = {{"id", j.id},
              {"port", j.port},
              {"station", station(j.station)},
              {"bytes", j.bytes},
              {"printed", j.printed},
              {"pages", nullptr},
              {"started", iso_time(j.started)},
              {"ended", nullptr},
              {"outcome", web_text(j.outcome)},
              {"reason", web_text(j.reason)},
              {"retries", j.retries},
              {"kept", j.kept}};
    if (j.pages) o["pages"] = *j.pages;
    // An end time of 0 means none, and formatting it would show a date in 1970.
    if (j.ended != 0) o["ended"] = iso_time(j.ended);
    return o;
}

json port(const web_port& p) {
    json o = {{"port", p.port},
              {"name", web_text(p.name)},
              {"device", web_text(p.device)},
              {"state", p.state},
              {"reason", web_text(p.reason)},
              {"owner", nullptr},
              {"buffered", p.buffered},
              {"received", p.received},
              {"job", nullptr}};
    // Owner and job are independent: either may be present while the other stays null.
    if (p.owner) o["owner"] = station(*p.owner);
    if (p.job) o["job"] = job(*p.job);
    return o;
}

}  // namespace

// Writes local time with its offset from UTC, following the process's time zone. In a zone two
// hours ahead, 0 becomes 1970-01-01T02:00:00+02:00.
std::string iso_time(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    tm lt{};
    localtime_r(&t, &lt);
    char b[80];
    // Minutes, kept below a day so that the hours fit two digits. An offset of -12600 seconds
    // gives -210, then a minus sign and 210, printed as -03:30.
    long off = lt.tm_gmtoff / 60 % (24 * 60);
    char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so the division and remainder below work on a positive number.
    if (off < 0) off = -off;
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", lt.tm_year + 1900,
                  lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, sign, off / 60,
                  off % 60);
    return b;
}

// Cuts the flat screen buffer into rows and turns each into UTF-8. A row may hold more bytes than
// columns, since a box-drawing character such as ╔ takes three.
std::vector<std::string> screen_rows(const web_status& s) {
    std::vector<std::string> rows;
    for (int r = 0; r < WEB_SCREEN_ROWS; ++r) {
        std::string row;
        cp437_append_utf8(row, s.screen.data() + r * WEB_SCREEN_COLS, WEB_SCREEN_COLS);
        rows.push_back(std::move(row));
    }
    return rows;
}

// The ports keep their array order, and the screen becomes an array with one string per row.
std::string status_json(const web_status& s) {
    json ports = json::array();
    for (const web_port& p : s.ports) ports.push_back(port(p));
    json o = {{"address", web_text(s.address)},
              {"interface", web_text(s.interface)},
              {"buffers", s.buffers},
              {"free_buffers", s.free_buffers},
              {"load", s.load},
              {"ports", std::move(ports)},
              {"screen", screen_rows(s)}};
    return dump(o);
}

std::string job_json(const web_job& j) {
    return dump(job(j));
}

// Extends the address and name object that jobs and ports nest, so a station is described alike in
// all three.
std::string station_json(const web_station& s) {
    json o = station(s.station);
    o["first_seen"] = iso_time(s.first_seen);
    o["last_seen"] = iso_time(s.last_seen);
    o["jobs"] = s.jobs;
    o["bytes"] = s.bytes;
    o["queries"] = s.queries;
    return dump(o);
}

namespace {

// {"NAME":[PIECE,...]}, as dump() writes it.
std::string list_of(const char* name, const std::vector<const std::string*>& pieces) {
    // Room for the fixed text: seven characters of punctuation plus the longest name used,
    // "stations", make 15. Each piece then adds its size and one for a comma.
    std::size_t n = 16;
    for (const std::string* p : pieces) n += p->size() + 1;
    std::string out;
    out.reserve(n);
    out += "{\"";
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += ',';
        // Pieces go in unescaped, so each must already be a complete JSON value.
        out += *pieces[i];
    }
    out += "]}";
    return out;
}

// A list rendered whole, as the pieces its records render to, joined.
template <typename R>
std::string list_json(const char* name, const std::vector<R>& records,
                      std::string (*render)(const R&)) {
    std::vector<std::string> texts;
    texts.reserve(records.size());
    for (const R& r : records) texts.push_back(render(r));
    std::vector<const std::string*> pieces;
    // Pointers are taken only once `texts` is complete, because a growing vector could move its
    // strings.
    for (const std::string& t : texts) pieces.push_back(&t);
    return list_of(name, pieces);
}

}  // namespace

// For callers that keep rendered pieces, as web_documents does; the pointers need to stay valid
// only during the call.
std::string jobs_json_of(const std::vector<const std::string*>& jobs) {
    return list_of("jobs", jobs);
}

std::string stations_json_of(const std::vector<const std::string*>& stations) {
    return list_of("stations", stations);
}

// Renders every record on each call and gives the same text as joining kept pieces of the same
// records.
std::string jobs_json(const std::vector<web_job>& jobs) {
    return list_json("jobs", jobs, job_json);
}

std::string stations_json(const std::vector<web_station>& stations) {
    return list_json("stations", stations, station_json);
}

// The text is cleaned by web_text and escaped by dump, so quotes in a message cannot break the
// JSON.
std::string message_json(const std::string& text) {
    return dump(json{{"message", web_text(text)}});
}
