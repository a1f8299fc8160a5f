// Running one lanctl command.
#include "client/cli.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "attach/open_attachment.h"
#include "client/attachment_link.h"
#include "client/cancel.h"
#include "client/capture_link.h"
#include "client/driver_link.h"
#include "client/options.h"
#include "client/print_job.h"
#include "client/progress.h"
#include "client/query.h"
#include "client/screen.h"
#include "client/seq_store.h"
#include "platform/pd_socket.h"
#include "platform/program_text.h"
#include "proto/frame.h"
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

void on_interrupt(int) {
    client_stop.store(true);
}

void catch_interrupt() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read or poll returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void say(const std::string& text) {
    std::fprintf(stderr, "lanctl: %s\n", text.c_str());
}

int end_with(client_status st, const std::string& err) {
    say(err);
    return st;
}

std::unique_ptr<station_link> open_link(const lanctl_options& o, std::string& err) {
    if (o.attach.kind == attach_kind::vector) return open_driver_link(o.attach.vector, err);
    auto a = open_attachment(o.attach, attach_role::station, "", say, err);
    // On an interface the kernel drops the rest of the traffic before we see it.
    if (a && !a->take_only(FRAME_TYPE_BYTES, sizeof FRAME_TYPE_BYTES, err)) a.reset();
    return a ? make_attachment_link(std::move(a)) : nullptr;
}

// The server and port of a print job, asked of the servers first: that also finds out
// whether one answers at all and whether the port is reserved already.
client_status choose_target(station_link& link, const lanctl_options& o,
                            const client_limits& limits, print_job& job, bool& held_by_us,
                            std::string& err) {
    std::vector<query_reply> replies;
    // An empty name is carried by no port: the answer is NOT_FOUND with the ports.
    std::string name = o.port >= 0 ? "" : o.printer;
    std::optional<milliseconds> settles;
    if (!o.server && o.port < 0) settles = FOUND_SETTLES;
    client_status st = run_query(link, o.server, name, limits, replies, err, settles);
    if (st != ST_OK) return st;
    std::vector<const query_reply*> hits;
    for (const auto& r : replies)
        if (o.port >= 0 || r.found) hits.push_back(&r);
    if (hits.empty()) {
        err = "printer " + printer_key(o.printer) + " not found";
        return ST_NOT_FOUND;
    }
    if (hits.size() > 1) {
        err = o.port >= 0 ? "several servers answered:"
                          : "printer " + printer_key(o.printer) + " is on several servers:";
        for (const auto* r : hits) {
            err += " " + station_text(r->server);
            if (r->found) err += " (lpt" + std::to_string(r->port + 1) + ")";
        }
        err += "; choose one with --server";
        return ST_USAGE;
    }
    const query_reply& r = *hits.front();
    job.server = r.server;
    job.port = o.port >= 0 ? o.port : r.port;
    if (!o.server)
        std::fprintf(stderr, "lanctl: printing on lpt%d of %s\n", job.port + 1,
                     station_text(job.server).c_str());
    bool ours = r.owner && *r.owner == link.address();
    if (r.ports[job.port].active && (!r.has_owner || ours)) job.first_silence = RESERVATION_SILENCE;
    held_by_us = ours;
    return ST_OK;
}

// Where the sequence numbers are kept: beside the drivers, in a folder of lanctl's own.
std::string seq_folder() {
    std::string base = seq_store_check(driver_dir());
    if (base.empty()) return "";
    std::string dir = base + "/lanctl";
    mkdir(dir.c_str(), 0700);
    return seq_store_check(dir);
}

int do_print(station_link& link, const lanctl_options& o, print_source& src) {
    std::string err;
    print_job job;
    bool held_by_us = false;
    // A print that knows its server and port needs no query: the job's first frame, one
    // without data, finds out all the query would. Only when it goes unanswered is the
    // server asked whether this station's own earlier job still holds the port.
    bool ask_first = !o.server || o.port < 0;
    if (ask_first) {
        client_status st = choose_target(link, o, o.limits, job, held_by_us, err);
        if (st != ST_OK) return end_with(st, err);
    } else {
        job.server = *o.server;
        job.port = o.port;
    }
    std::string store = seq_folder();
    station_addr self = link.address();
    auto last = seq_load(store, self, job.server, job.port);
    job.first_seq = last ? *last + 1 : fresh_seq();
    job.probe = true;
    auto tell_held = [&] {
        std::fprintf(stderr,
                     "lanctl: an earlier job of this station still holds lpt%d; "
                     "waiting for it to end (up to 31 s)\n",
                     job.port + 1);
    };
    if (held_by_us && !last) tell_held();
    progress_bar bar(stderr, src.total());
    print_outcome outcome;
    auto print = [&] {
        return run_print(
            link, job, src, o.limits, [&](uint64_t acked) { bar.update(acked); }, stderr, outcome,
            err);
    };
    client_status st = print();
    if (!ask_first && st == ST_NO_ANSWER && outcome.frames == 0) {
        // Asked quickly: a server that is there answers within a few ticks.
        client_limits quick = o.limits;
        quick.reply = UNICAST_RETRY;
        std::string qerr;
        // Reserved, yet silent to us: a station of another would have been told BUSY.
        if (choose_target(link, o, quick, job, held_by_us, qerr) == ST_OK &&
            job.first_silence > milliseconds(0)) {
            tell_held();
            st = print();
        }
    }
    bar.finish();
    if (outcome.sent) seq_save(store, self, job.server, job.port, outcome.last_sent);
    if (st != ST_OK)
        return end_with(st, err + " (" + std::to_string(outcome.acked) + " bytes acknowledged)");
    return ST_OK;
}

int do_query(station_link& link, const lanctl_options& o) {
    std::string err;
    std::vector<query_reply> replies;
    client_status st = run_query(link, o.server, o.printer, o.limits, replies, err);
    if (st != ST_OK) return end_with(st, err);
    bool found = false;
    if (o.json) std::fputs(format_query_json(o.printer, replies).c_str(), stdout);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        found |= replies[i].found;
        if (o.json) continue;
        if (i) std::fputc('\n', stdout);
        std::fputs(format_query_text(o.printer, replies[i]).c_str(), stdout);
    }
    std::fflush(stdout);
    return found ? ST_OK : ST_NOT_FOUND;
}

int do_screen(station_link& link, const lanctl_options& o) {
    std::string err;
    std::vector<reply_frame> replies;
    client_status st =
        o.command == "cancel"
            ? run_cancel(link, o.server, o.port, o.limits, replies, err)
            : run_screen_request(link, o.server, SCREEN_REQUEST, o.limits, replies, err);
    if (st != ST_OK) return end_with(st, err);
    write_screens(stdout, replies);
    return ST_OK;
}

}  // namespace

int lanctl_main(int argc, char** argv) {
    lanctl_options o;
    std::string err;
    if (!parse_options(argc, argv, o, err)) {
        std::fprintf(stderr, "lanctl: %s\nTry 'lanctl --help'.\n", err.c_str());
        return ST_USAGE;
    }
    std::string name = program_name(argv[0], "lanctl");
    if (o.help) {
        std::fputs(help_for(LANCTL_HELP, "lanctl", name).c_str(), stdout);
        return ST_OK;
    }
    if (o.version) {
        std::puts(version_line(name).c_str());
        return ST_OK;
    }
    std::unique_ptr<print_source> src;
    if (o.command == "print") {
        src = open_print_files(o.files, err);
        if (!src) return end_with(ST_FILE, err);
    }
    std::unique_ptr<capture> cap;
    if (!o.attach.capture.empty()) {
        cap = open_capture(o.attach.capture, o.attach.capture_size, err);
        if (!cap) return end_with(ST_LINK, err);
        signal(SIGPIPE, SIG_IGN);  // a FIFO's reader that goes away is the capture's affair
    }
    catch_interrupt();
    auto link = open_link(o, err);
    if (!link) return end_with(ST_LINK, err);
    if (cap) link = make_capture_link(std::move(link), std::move(cap), say);
    if (o.command == "print") return do_print(*link, o, *src);
    if (o.command == "query") return do_query(*link, o);
    if (o.command == "watch") {
        client_status w = run_watch(*link, o.server, o.limits, milliseconds(1000), stdout, err);
        return w == ST_OK ? ST_OK : end_with(w, err);
    }
    return do_screen(*link, o);
}
