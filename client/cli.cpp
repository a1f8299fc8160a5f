// Running one lanctl command.
#include "client/cli.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "attach/open_attachment.h"
#include "client/attachment_link.h"
#include "client/cancel.h"
#include "client/capture_link.h"
#include "client/driver_link.h"
#include "client/options.h"
#include "client/json_text.h"
#include "client/print_command.h"
#include "client/progress.h"
#include "client/query.h"
#include "client/screen.h"
#include "platform/pd_socket.h"
#include "platform/program_text.h"
#include "proto/frame.h"
#include "proto/station_address.h"

namespace {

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

// With --json the outcome goes to standard output as well: `[]` when no server
// answered (the status says why), else one object of the server's.
std::string print_json(const print_report& r, client_status st) {
    if (!r.chosen) return "[]\n";
    return "[\n  {\"server\": " + json_utf8(station_text(r.server)) +
           ", \"port\": " + std::to_string(r.port + 1) +
           ", \"acknowledged\": " + std::to_string(r.outcome.acked) +
           ", \"status\": " + std::to_string(int(st)) + "}\n]\n";
}

int do_print(station_link& link, const lanctl_options& o, print_source& src) {
    std::string err;
    print_target target{o.server, o.port, o.printer};
    progress_bar bar(stderr, src.total());
    print_report report;
    client_status st = print_to(
        link, target, src, o.limits, [&](uint64_t acked) { bar.update(acked); }, stderr, report,
        err);
    bar.finish();
    if (o.json) {
        std::fputs(print_json(report, st).c_str(), stdout);
        std::fflush(stdout);
    }
    if (st == ST_OK) return ST_OK;
    if (report.chosen && st != ST_CANCELLED) {
        err += " (" + std::to_string(report.outcome.acked) + " bytes acknowledged)";
        // Given up by choice: the job was ended, and what the server took prints.
        if (st == ST_WAIT_LIMIT || st == ST_INTERRUPTED)
            err += "; the job was ended: the acknowledged bytes print, the rest does not";
    }
    return end_with(st, err);
}

int do_query(station_link& link, const lanctl_options& o) {
    std::string err;
    std::vector<query_reply> replies;
    client_status st = run_query(link, o.server, o.printer, o.limits, replies, err);
    if (o.json) std::fputs(format_query_json(o.printer, replies).c_str(), stdout);
    std::fflush(stdout);
    if (st != ST_OK) return end_with(st, err);
    bool found = o.printer.empty();  // every server's printers: each answer is the result
    for (std::size_t i = 0; i < replies.size(); ++i) {
        found |= replies[i].found;
        if (o.json) continue;
        if (i) std::fputc('\n', stdout);
        std::fputs(format_query_text(o.printer, replies[i]).c_str(), stdout);
    }
    std::fflush(stdout);
    return found ? ST_OK : ST_NOT_FOUND;
}

// How `port` stands on one server for this station: whether it holds the port (the owner
// field of a query of the port's printer), and the buffers queued there.
struct port_look {
    station_addr server{};
    bool mine = false;
    uint16_t buffered = 0;
};

std::vector<port_look> look_at(station_link& link, const lanctl_options& o, int port) {
    std::vector<port_look> seen;
    std::vector<query_reply> servers;
    std::string err;
    if (run_query(link, o.server, "", o.limits, servers, err) != ST_OK) return seen;
    for (const query_reply& s : servers) {
        std::vector<query_reply> one;
        if (run_query(link, s.server, s.ports[port].name, o.limits, one, err) != ST_OK) continue;
        for (const query_reply& r : one) {
            if (!r.found || r.port != port) continue;
            seen.push_back({r.server, r.has_owner && r.owner == link.address(),
                            r.ports[port].buffered});
        }
    }
    return seen;
}

// Whether the cancel found something of this station's on some server: it held the port
// before and not after (a cancel that discards ends the reservation), or, its
// reservation over, buffers went that the printer could not have taken so fast.
bool cancelled_something(const std::vector<port_look>& before,
                         const std::vector<port_look>& after) {
    for (const port_look& b : before) {
        auto a = std::find_if(after.begin(), after.end(),
                              [&](const port_look& x) { return x.server == b.server; });
        if (a == after.end()) continue;
        if (b.mine && !a->mine) return true;
        if (!b.mine && b.buffered > 0 && a->buffered == 0) return true;
    }
    return false;
}

int do_screen(station_link& link, const lanctl_options& o) {
    std::string err;
    std::vector<reply_frame> replies;
    bool cancel = o.command == "cancel";
    // A cancel that finds something of this station's ends its reservation: held before,
    // not after, is how a cancel that did something is told from one that did nothing.
    std::vector<port_look> before;
    if (cancel) before = look_at(link, o, o.port);
    client_status st =
        cancel ? run_cancel(link, o.server, o.port, o.limits, replies, err)
               : run_screen_request(link, o.server, SCREEN_REQUEST, o.limits, replies, err);
    if (o.json) {
        std::fputs(format_screens_json(replies).c_str(), stdout);
        std::fflush(stdout);
    }
    if (st != ST_OK) return end_with(st, err);
    if (!o.json) write_screens(stdout, replies);
    if (!cancel) return ST_OK;
    if (cancelled_something(before, look_at(link, o, o.port))) return ST_OK;
    return end_with(ST_NOTHING_TO_CANCEL, "nothing of yours on lpt" + std::to_string(o.port + 1));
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
        bool empty = false;
        if (!src->look_ahead(empty, err)) return end_with(ST_FILE, err);
        if (empty) return end_with(ST_EMPTY, "nothing to print: the files hold no byte");
    }
    std::unique_ptr<capture> cap;
    if (!o.attach.capture.empty()) {
        cap = open_capture(o.attach.capture, o.attach.capture_size, err);
        if (!cap) return end_with(ST_LINK, err);
        signal(SIGPIPE, SIG_IGN);  // a FIFO's reader that goes away is the capture's affair
    }
    catch_interrupt();
    auto link = open_link(o, err);
    if (!link) {
        if (o.json) std::fputs("[]\n", stdout);
        return end_with(ST_LINK, err);
    }
    if (cap) link = make_capture_link(std::move(link), std::move(cap), say);
    if (o.command == "print") return do_print(*link, o, *src);
    if (o.command == "query") return do_query(*link, o);
    if (o.command == "watch") {
        client_status w =
            run_watch(*link, o.server, o.limits, milliseconds(1000), stdout, err, o.json);
        return w == ST_OK ? ST_OK : end_with(w, err);
    }
    return do_screen(*link, o);
}
