// Reading lanctl's command line.
#include "client/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "proto/station_address.h"

// Turns the command line into one lanctl_options record and holds the help text. parse_options
// first walks argv, storing option values as it meets them and collecting all other words; only
// then does it take the first word as the command and check the rest against it. Options may
// therefore stand before or after the command. The small parsers write their result only on
// success, and the first mistake ends the reading with its text in `err`, leaving the record
// partly filled.
const char LANCTL_HELP_HEAD[] =
    "Usage: lanctl [ATTACHMENT] [--server MAC] [OPTIONS] COMMAND ...\n"
    "       lanctl -h | --help | --version\n"
    "A client of the TARVELIN print service (raw Ethernet frames of type 0x8086).\n"
    "\n"
    "Commands:\n"
    "  print [--port 1|2|3 | --printer NAME] FILE...\n"
    "                    print the files, in order, as one job; FILE - is standard input.\n"
    "                    --printer asks the servers which port carries NAME; without\n"
    "                    --server exactly one server must carry it (or, with --port,\n"
    "                    exactly one server must answer). Without either, NAME is taken\n"
    "                    from $LPDEST, else $PRINTER, as lp does. An unknown NAME is told\n"
    "                    with the names the servers offer; files that hold no byte are\n"
    "                    told and nothing is sent. The last sequence number\n"
    "                    sent to each server's port is kept in lanctl/ of the driver\n"
    "                    directory, so that the next job follows on at once\n"
    "  query [NAME]      which server and port carry printer NAME, and how the ports stand;\n"
    "                    names are asked in upper case, as servers keep them. Without\n"
    "                    NAME: every server that answers, and its three printers\n"
    "  cancel PORT       cancel this station's job on port PORT (1..3); shows the screen\n"
    "                    that the server sends back\n"
    "  screen            show rows 1 to 14 of the server's status screen\n"
    "  watch             the same, refreshed every second until interrupted (Ctrl-C)\n"
    "\n"
    "Attachment (one of):\n"
    "  --segment NAME    join the virtual segment NAME as a station of its own\n"
    "                    (default: segment default; no privileges needed)\n"
    "  --interface IF    a raw packet socket on interface IF (needs CAP_NET_RAW)\n"
    "  --vector 0xNN     through the packet driver pktdrv at vector 0x60..0x7F\n"
    "  --stream PATH     a station of the stream hub at PATH (pktdrv --stream, or any\n"
    "                    peer in QEMU's stream framing)\n"
    "  --vde DIR         a port of the VDE switch at DIR\n"
    "  --address MAC     this station's address (segment, stream, vde; interface: sets\n"
    "                    the interface's address, needs CAP_NET_ADMIN; not with --vector)\n"
    "\n"
    "Options:\n"
    "  --server MAC      address one server; without it requests are broadcast and\n"
    "                    every server that answers is reported\n"
    "  --json            the result on standard output as a JSON array, one object per\n"
    "                    server; [] when none answered (the exit status says why).\n"
    "                    query: server, printer (null without NAME), found, port (1..3\n"
    "                    or null), ports (lpt, name, buffered, reserved), free_buffers,\n"
    "                    owner (address, name or null); screen, cancel: server, rows\n"
    "                    (14 strings); print: server, port, acknowledged (bytes),\n"
    "                    status; watch: one such array per refresh, one a line, its\n"
    "                    object also with time and answered (false: no rows)\n"
    "  --timeout SEC     how long to wait for an answer (default 3): query, cancel and\n"
    "                    screen send up to 3 times within it (to one --server, every\n"
    "                    0.3 s); print resends a frame every 0.2 s and fails when\n"
    "                    the server stays silent this long\n"
    "                    (up to 35 s for the first frame while the port is reserved,\n"
    "                    which may be by this station's own broken-off job)\n"
    "  --wait SEC        print: longest wait for a port in use by another station or\n"
    "                    for data the server holds back (default 120)\n"
    "  --capture FILE    write every frame this station sends and receives to FILE in\n"
    "                    pcap format (for Wireshark; FILE may be a FIFO)\n"
    "  --capture-size MB move FILE to FILE.1 and begin a new FILE when it reaches MB\n"
    "                    megabytes (millions of bytes)\n"
    "  -h, --help        this text\n"
    "  --version         the version, one line\n"
    "\n"
    "MAC: six hexadecimal pairs joined by ':' or '-', e.g. 02:00:00:00:00:01.\n"
    "\n"
    "Exit status:\n";

namespace {

// The table's meanings under their numbers, right-aligned in five columns.
std::string status_lines() {
    // The first line of a meaning follows its number, five columns and two spaces wide; further
    // lines are indented by the same seven. Status 3 thus gets four spaces, "3" and two more. Each
    // meaning must end in a newline, because the search result plus one is the next start and npos
    // would wrap to 0. A number may have at most five characters, or the padding length wraps.
    std::string out;
    for (const auto& d : CLIENT_STATUSES) {
        std::string number = std::to_string(int(d.status));
        std::string meaning = d.meaning;
        for (std::size_t at = 0; at < meaning.size();) {
            std::size_t end = meaning.find('\n', at) + 1;
            out += (at == 0 ? std::string(5 - number.size(), ' ') + number + "  " : "       ") +
                   meaning.substr(at, end - at);
            at = end;
        }
    }
    return out;
}

}  // namespace

// Joined at program start from the fixed text and the status table, so a new table entry shows up
// in the help by itself. Static initializers in other source files cannot count on it being ready.
const std::string LANCTL_HELP = std::string(LANCTL_HELP_HEAD) + status_lines();

namespace {

bool parse_seconds(const std::string& text, milliseconds& out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // Empty text needs its own test, since strtod then stops at the terminator just as after a
    // good number. *end refuses trailing text such as "3s", isfinite refuses "inf" and "nan", and
    // the upper limit is one day.
    if (text.empty() || *end || errno || !std::isfinite(v) || v < 0 || v > 86400) return false;
    // Fractions are kept to the millisecond and the rest is cut off: "2.5" gives 2500, "0.0005"
    // gives 0.
    out = milliseconds(static_cast<long long>(v * 1000));
    return true;
}

// As lp(1) takes its destination: $LPDEST first, then $PRINTER.
std::string default_printer() {
    // A variable that is set but empty counts as unset, so an empty LPDEST still lets PRINTER
    // through.
    for (const char* name : {"LPDEST", "PRINTER"})
        if (const char* v = std::getenv(name); v && *v) return v;
    return "";
}

bool parse_port(const std::string& text, int& port) {
    if (text.size() != 1 || text[0] < '1' || text[0] > '3') return false;
    // Users count ports from 1, the record from 0: "3" becomes 2. Exactly one character is
    // accepted, so "03" is refused.
    port = text[0] - '1';
    return true;
}

}  // namespace

bool parse_options(int argc, char** argv, lanctl_options& o, std::string& err) {
    std::vector<std::string> words;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Tested before the words below, which would otherwise swallow it: -h is the only option
        // with a single dash.
        if (!options_end && a == "-h") {
            o.help = true;
            return true;
        }
        // Anything not starting with two dashes is a word, including "-" for standard input and a
        // name like "-x".
        if (options_end || a.size() < 2 || a.compare(0, 2, "--") != 0) {
            words.push_back(a);
            continue;
        }
        // From here on everything is a word, so a file called "--json" can be printed after it.
        if (a == "--") {
            options_end = true;
            continue;
        }
        if (a == "--help") {
            o.help = true;
            return true;
        }
        if (a == "--version") {
            o.version = true;
            return true;
        }
        if (a == "--json") {
            o.json = true;
            continue;
        }
        // Every option handled below takes the next argument as its value, whatever it looks like.
        // An option without a value must be handled above this point.
        if (i + 1 >= argc) {
            err = "option " + a + " needs a value";
            return false;
        }
        std::string v = argv[++i];
        if (attachment_option(attach_role::station, a)) {
            if (!read_attachment_option(attach_role::station, a, v, o.attach, err)) return false;
        } else if (a == "--server") {
            station_addr addr;
            if (!parse_station(v, addr)) {
                err = "malformed address for --server: " + v;
                return false;
            }
            o.server = addr;
        } else if (a == "--port") {
            if (!parse_port(v, o.port)) {
                err = "bad port: " + v + " (1, 2 or 3)";
                return false;
            }
        } else if (a == "--printer") {
            o.printer = v;
        } else if (a == "--timeout" || a == "--wait") {
            milliseconds t;
            if (!parse_seconds(v, t)) {
                err = "bad number of seconds for " + a + ": " + v;
                return false;
            }
            if (a == "--wait") {
                o.limits.wait = t;
            } else {
                o.limits.silence = t;
                // The time is shared among the tries, as request_replies multiplies it back: 3
                // seconds give 1000 ms each, 1 second gives 333. The max keeps the division from
                // meeting a zero. Printing uses the undivided time as its `silence`.
                o.limits.reply = t / std::max(1, o.limits.tries);
            }
        } else {
            err = "unknown option " + a;
            return false;
        }
    }
    // Waits until all options are read, because they may come in any order and the configuration
    // is judged as a whole.
    if (!check_attachment_config(o.attach, err)) return false;
    if (words.empty()) {
        err = "no command given";
        return false;
    }
    o.command = words[0];
    std::vector<std::string> args(words.begin() + 1, words.end());
    if (o.command == "print") {
        if (o.port >= 0 && !o.printer.empty()) {
            err = "print takes --port or --printer, not both";
            return false;
        }
        // The environment is asked only when neither option names a target, so a set LPDEST never
        // clashes with --port. An empty --printer counts as not given.
        if (o.port < 0 && o.printer.empty()) o.printer = default_printer();
        if (o.port < 0 && o.printer.empty()) {
            err = "print needs --port or --printer (or a printer name in $LPDEST or $PRINTER)";
            return false;
        }
        if (args.empty()) {
            err = "print needs at least one FILE (- for standard input)";
            return false;
        }
        o.files = args;
    } else if (o.command == "query") {
        // An empty name is refused because an empty `printer` means a query for all printers; a
        // blank shell variable would otherwise quietly ask for that.
        if (args.size() > 1 || (args.size() == 1 && args[0].empty())) {
            err = "query takes one printer NAME, or none for every server's printers";
            return false;
        }
        if (!args.empty()) o.printer = args[0];
    } else if (o.command == "cancel") {
        if (args.size() != 1 || !parse_port(args[0], o.port)) {
            err = "cancel needs one PORT: 1, 2 or 3";
            return false;
        }
    } else if (o.command == "screen" || o.command == "watch") {
        if (!args.empty()) {
            err = o.command + " takes no arguments";
            return false;
        }
    } else {
        err = "unknown command " + o.command;
        return false;
    }
    // For cancel, `port` was filled from its own argument just above; for the other commands a
    // value of 0 or more can only come from --port.
    if (o.command != "print" && (o.port >= 0 && o.command != "cancel")) {
        err = "--port belongs to print";
        return false;
    }
    return true;
}
