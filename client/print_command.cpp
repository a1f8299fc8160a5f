// Choosing the server and port of a job, and printing there.
#include "client/print_command.h"

#include <sys/stat.h>

#include <algorithm>

#include "client/seq_store.h"
#include "platform/pd_socket.h"
#include "proto/station_address.h"

namespace {

// A reservation outlives its owner's last frame by 560 ticks (about 31 s) and ends at
// the server's next once-a-second check.
constexpr milliseconds RESERVATION_SILENCE{35000};
// A print by name listens this long after the first server that carries the name has
// answered, for a second one that carries it too. Such a server answers as soon as its
// main loop takes the frame; those that do not carry it answer 3 ticks late by rule,
// and are not waited for.
constexpr milliseconds FOUND_SETTLES{50};

std::string offered_text(const std::vector<query_reply>& replies) {
    std::vector<std::string> names = offered_printers(replies);
    if (names.empty()) return "the servers name no printer";
    std::string text = "the servers offer";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : " ") + names[i];
    return text;
}

// The server and port of a print job, asked of the servers first: that also finds out
// whether one answers at all and whether the port is reserved already.
client_status choose_target(station_link& link, const print_target& t, const client_limits& limits,
                            print_job& job, bool& held_by_us, std::FILE* notes, std::string& err) {
    std::vector<query_reply> replies;
    // An empty name is carried by no port: the answer is NOT_FOUND with the ports.
    std::string name = t.port >= 0 ? "" : t.printer;
    std::optional<milliseconds> settles;
    if (!t.server && t.port < 0) settles = FOUND_SETTLES;
    client_status st = run_query(link, t.server, name, limits, replies, err, settles);
    if (st != ST_OK) return st;
    std::vector<const query_reply*> hits;
    for (const auto& r : replies)
        if (t.port >= 0 || r.found) hits.push_back(&r);
    if (hits.empty()) {
        err = "printer " + printer_key(t.printer) + " not found; " + offered_text(replies);
        return ST_NOT_FOUND;
    }
    if (hits.size() > 1) {
        err = t.port >= 0 ? "several servers answered:"
                          : "printer " + printer_key(t.printer) + " is on several servers:";
        for (const auto* r : hits) {
            err += " " + station_text(r->server);
            if (r->found) err += " (lpt" + std::to_string(r->port + 1) + ")";
        }
        err += "; choose one with --server";
        return ST_USAGE;
    }
    const query_reply& r = *hits.front();
    job.server = r.server;
    job.port = t.port >= 0 ? t.port : r.port;
    if (!t.server)
        std::fprintf(notes, "lanctl: printing on lpt%d of %s\n", job.port + 1,
                     station_text(job.server).c_str());
    bool ours = r.owner && *r.owner == link.address();
    if (r.ports[job.port].active && (!r.has_owner || ours)) job.first_silence = RESERVATION_SILENCE;
    held_by_us = ours;
    return ST_OK;
}

// Where the sequence numbers are kept: beside the drivers, in a folder of lanctl's own;
// "" where none may be kept, and then a job starts afresh, quietly.
std::string seq_folder() {
    std::string err, dir = driver_dir() + "/lanctl";
    if (!seq_store_check(driver_dir(), err)) return "";
    mkdir(dir.c_str(), 0700);
    return seq_store_check(dir, err) ? dir : "";
}

}  // namespace

std::vector<std::string> offered_printers(const std::vector<query_reply>& replies) {
    std::vector<std::string> names;
    for (const auto& r : replies)
        for (const auto& p : r.ports)
            if (!p.name.empty() && p.name != UNNAMED_PORT &&
                std::find(names.begin(), names.end(), p.name) == names.end())
                names.push_back(p.name);
    return names;
}

client_status print_to(station_link& link, const print_target& target, print_source& src,
                       const client_limits& limits, const std::function<void(uint64_t)>& progress,
                       std::FILE* notes, print_report& report, std::string& err) {
    print_job job;
    bool held_by_us = false;
    // A print that knows its server and port needs no query: the job's first frame, one
    // without data, finds out all the query would. Only when it goes unanswered is the
    // server asked whether this station's own earlier job still holds the port.
    bool ask_first = !target.server || target.port < 0;
    if (ask_first) {
        client_status st = choose_target(link, target, limits, job, held_by_us, notes, err);
        if (st != ST_OK) return st;
    } else {
        job.server = *target.server;
        job.port = target.port;
    }
    report.chosen = true;
    report.server = job.server;
    report.port = job.port;
    std::string store = seq_folder();
    station_addr self = link.address();
    auto last = seq_load(store, self, job.server, job.port);
    job.first_seq = last ? *last + 1 : fresh_seq();
    job.probe = true;
    auto tell_held = [&] {
        std::fprintf(notes,
                     "lanctl: an earlier job of this station still holds lpt%d; "
                     "waiting for it to end (up to 31 s)\n",
                     job.port + 1);
    };
    if (held_by_us && !last) tell_held();
    client_status st = run_print(link, job, src, limits, progress, notes, report.outcome, err);
    if (!ask_first && st == ST_NO_ANSWER && report.outcome.frames == 0) {
        // Asked quickly: a server that is there answers within a few ticks.
        client_limits quick = limits;
        quick.reply = UNICAST_RETRY;
        std::string qerr;
        // Reserved, yet silent to us: a station of another would have been told BUSY.
        if (choose_target(link, target, quick, job, held_by_us, notes, qerr) == ST_OK &&
            job.first_silence > milliseconds(0)) {
            tell_held();
            st = run_print(link, job, src, limits, progress, notes, report.outcome, err);
        }
    }
    if (report.outcome.sent) seq_save(store, self, job.server, job.port, report.outcome.last_sent);
    // A server that never answered was not chosen, as when a query finds none.
    if (st == ST_NO_ANSWER && report.outcome.frames == 0 && !ask_first) report.chosen = false;
    return st;
}
