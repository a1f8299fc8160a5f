// The CUPS backend: discovery and jobs.
#include "client/cups_backend.h"

#include <cups/backend.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attach/attachment_config.h"
#include "client/driver_link.h"
#include "client/print_command.h"
#include "client/query.h"
#include "pc/cp437.h"
#include "platform/program_text.h"
#include "proto/pd_wire.h"
#include "proto/station_address.h"

namespace {

// Printed as it stands to standard error on a wrong argument count; --help passes it through
// help_for with the name the program was started under.
const char BACKEND_USAGE[] =
    "Usage: tarvelin [job-id user title copies options [file]]\n"
    "       tarvelin -h | --help | --version\n"
    "The CUPS backend of the TARVELIN print service, run by the scheduler as user lp.\n"
    "Without arguments it lists the printers the servers offer; as a job it prints\n"
    "the file (copies times), or standard input, to the printer of $DEVICE_URI:\n"
    "  tarvelin://SERVER/NAME[?interface=IF&vector=0xNN&wait=SEC]\n"
    "SERVER is the server's address with '-' between the pairs. The packet driver is\n"
    "the one in $PKTDRV_DIR (cups-files.conf: SetEnv PKTDRV_DIR DIR), else in\n"
    "/run/tarvelin/IF, else the only one in /run/tarvelin; at vector 0xNN, else the\n"
    "first there. Its directory's group must be lp, CUPS's only group for backends.\n"
    "wait: how long a port in use or data held back may wait (default 120 s).\n"
    "Exit codes as CUPS reads them: 0 printed (or nothing to print), 1 failed (no such\n"
    "printer, the server refuses, no driver), 4 stop (a bad device URI), 5 cancelled,\n"
    "6 retry later (no server answered, or the port or the data waited too long).\n";

// Where the package's packet drivers keep their sockets, one folder per interface.
const char* const SYSTEM_DRIVERS = "/run/tarvelin";

// The value of one hex digit in either case, or -1, which percent_decode relies on to reject a bad
// escape.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns each %XX into its byte, so "A%20B" gives "A B". A '+' stays a '+'. On false `out` holds
// what was decoded before the bad escape.
bool percent_decode(const std::string& in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // An escape needs two digits after the '%': in "%4" the index i + 2 is already the size,
        // so it fails before in[i + 2] is read.
        if (i + 2 >= in.size() || hex(in[i + 1]) < 0 || hex(in[i + 2]) < 0) return false;
        out += char(hex(in[i + 1]) * 16 + hex(in[i + 2]));
        i += 2;
    }
    return true;
}

// Only letters, digits and "-._~" stay as they are, so a space becomes %20 and a '?' in a
// printer's name cannot start the URI's query. The loop takes unsigned bytes because isalnum is
// undefined for negative values.
std::string percent_encode(const std::string& in) {
    std::string out;
    for (unsigned char c : in) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            // Room for '%', two digits and the closing NUL.
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        }
    }
    return out;
}

// As the kernel names interfaces: up to 15 bytes, no '/', no blank, not "." or "..".
bool interface_name_ok(const std::string& name) {
    // The name becomes a folder under SYSTEM_DRIVERS, so "." and ".." must not pass; driver_dirs
    // also relies on this to skip those two entries.
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

// The address as a URI carries it: pairs joined by '-'.
std::string uri_station(const station_addr& a) {
    std::string text = station_text(a);
    // station_text joins the pairs with ':', which in a URI would introduce a port number.
    for (char& c : text)
        if (c == ':') c = '-';
    return text;
}

// The first vector whose socket stands in `dir`.
std::optional<uint8_t> first_vector(const std::string& dir) {
    for (int v = PD_VECTOR_FIRST; v <= PD_VECTOR_LAST; ++v) {
        char name[5];
        pd_vector_name(uint8_t(v), name);
        struct stat st;
        // Only a socket counts, not another kind of file of that name. That a driver answers on it
        // is found out later, in open_driver_link.
        if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return uint8_t(v);
    }
    return std::nullopt;
}

// The driver directories to look in: $PKTDRV_DIR (cups-files.conf: SetEnv), else the
// one of the URI's interface, else every interface's of the package's drivers.
std::vector<std::string> driver_dirs(const std::string& interface) {
    // The environment wins over the URI's interface; a variable set to nothing counts as unset.
    if (const char* d = std::getenv("PKTDRV_DIR"); d && *d) return {d};
    if (!interface.empty()) return {std::string(SYSTEM_DRIVERS) + "/" + interface};
    std::vector<std::string> dirs;
    // A folder that cannot be opened gives an empty list, which discover takes as no printers and
    // job as an error.
    if (DIR* d = opendir(SYSTEM_DRIVERS)) {
        while (dirent* e = readdir(d))
            if (interface_name_ok(e->d_name)) dirs.push_back(std::string(SYSTEM_DRIVERS) + "/" + e->d_name);
        closedir(d);
    }
    return dirs;
}

// The driver's link in `dir` at `vector` (the first there when none is named).
std::unique_ptr<station_link> open_in(const std::string& dir, std::optional<uint8_t> vector,
                                      std::string& err) {
    // open_driver_link takes a vector but no directory, so the directory is handed over through
    // the environment. The setting outlives this call and replaces what the scheduler gave.
    setenv("PKTDRV_DIR", dir.c_str(), 1);
    if (!vector) vector = first_vector(dir);
    if (!vector) {
        err = "no packet driver in " + dir;
        return nullptr;
    }
    return open_driver_link(*vector, err);
}

// Lines of run_print's notes ("lanctl: ...") as INFO: lines for the scheduler.
ssize_t info_write(void*, const char* buf, std::size_t n) {
    // Static because stdio may hand over a line in pieces: the part without its newline waits here
    // for the next call.
    static std::string line;
    for (std::size_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
            line += buf[i];
            continue;
        }
        // 8 is the length of "lanctl: ", so "lanctl: waiting" goes out as "INFO: waiting".
        if (line.rfind("lanctl: ", 0) == 0) line.erase(0, 8);
        std::fprintf(stderr, "INFO: %s\n", line.c_str());
        line.clear();
    }
    // All bytes are reported as taken; a smaller count would be a write error to stdio.
    return ssize_t(n);
}

// A name from a server as its glyphs, for a quoted field of the discovery line.
std::string info_text(const std::string& cp437) {
    std::string out;
    cp437_append_utf8(out, reinterpret_cast<const uint8_t*>(cp437.data()), cp437.size());
    // A double quote would end the quoted field early and a backslash could escape its closing
    // quote, so both become an apostrophe.
    for (char& c : out)
        if (c == '"' || c == '\\') c = '\'';
    return out;
}

// Only sets the flag, as little else is allowed in a signal handler; the client code that watches
// client_stop ends the job.
void on_stop(int) {
    client_stop.store(true);
}

// Asks the servers behind each driver directory for their printers and writes one device line for
// each named port. A directory that fails is logged and skipped, and the result is OK even when
// nothing was found.
int discover() {
    // The list is made once, before open_in changes PKTDRV_DIR, which driver_dirs reads.
    for (const std::string& dir : driver_dirs("")) {
        std::string err;
        auto link = open_in(dir, std::nullopt, err);
        std::vector<query_reply> replies;
        client_limits limits;
        if (!link || run_query(*link, std::nullopt, "", limits, replies, err) != ST_OK) {
            // A driver that is not there, or no server behind it, offers nothing.
            std::fprintf(stderr, "DEBUG: %s\n", err.c_str());
            continue;
        }
        // A driver of the package's, one of several: the URI says which.
        std::string where;
        if (!std::getenv("PKTDRV_DIR") || !*std::getenv("PKTDRV_DIR"))
            where = "?interface=" + dir.substr(dir.rfind('/') + 1);
        for (const auto& r : replies) {
            for (int p = 0; p < 3; ++p) {
                const std::string& name = r.ports[p].name;
                // A device URI finds its printer by name, so a port without one cannot be offered.
                if (name.empty() || name == UNNAMED_PORT) continue;
                // The line CUPS expects of discovery: class, URI, make and model, then the text
                // shown to the user. The name appears twice, escaped for the URI and as UTF-8
                // glyphs for the text. Ports count from 0 in the reply and from 1 in print.
                std::printf("network tarvelin://%s/%s%s \"Unknown\" \"%s on lpt%d of %s\"\n",
                            uri_station(r.server).c_str(), percent_encode(name).c_str(),
                            where.c_str(), info_text(name).c_str(), p + 1, station_text(r.server).c_str());
            }
        }
    }
    std::fflush(stdout);
    return CUPS_BACKEND_OK;
}

// Runs one job: reads the device URI, opens the input, settles on a single driver, then prints.
// Input is checked before the driver is opened, so an unreadable file or an empty job ends without
// any traffic.
int job(int argc, char** argv) {
    const char* uri_text = std::getenv("DEVICE_URI");
    // CUPS also passes the device URI as the program's name.
    if (!uri_text) uri_text = argv[0];
    backend_uri uri;
    std::string err;
    if (!parse_backend_uri(uri_text, uri, err)) {
        std::fprintf(stderr, "ERROR: %s\n", err.c_str());
        return CUPS_BACKEND_STOP;
    }
    // A file given by name is printed as many times as the copies asked; standard input
    // comes with its copies made already.
    std::vector<std::string> files{"-"};
    if (argc == 7) {
        // Held to 1..999: "0" or text that is no number gives 1, and 5000 gives 999. The same path
        // is then listed that many times.
        int copies = std::atoi(argv[4]);
        files.assign(std::size_t(std::max(1, std::min(copies, 999))), argv[6]);
    }
    auto src = open_print_files(files, err);
    bool empty = false;
    if (!src || !src->look_ahead(empty, err)) {
        std::fprintf(stderr, "ERROR: %s\n", err.c_str());
        return CUPS_BACKEND_FAILED;
    }
    if (empty) {
        std::fputs("INFO: nothing to print: the job holds no byte\n", stderr);
        return CUPS_BACKEND_OK;
    }
    std::fputs("STATE: +connecting-to-device\n", stderr);
    std::vector<std::string> dirs = driver_dirs(uri.interface);
    // The job needs exactly one directory. With several, picking one could send it out on the
    // wrong network, so the user has to name the interface.
    if (dirs.size() != 1) {
        std::fprintf(stderr, "ERROR: %s\n",
                     dirs.empty() ? "no packet driver: none in /run/tarvelin, no PKTDRV_DIR"
                                  : "several packet drivers in /run/tarvelin: name one with "
                                    "?interface=IF in the device URI");
        return backend_exit_code(ST_LINK);
    }
    auto link = open_in(dirs.front(), uri.vector, err);
    if (!link) {
        std::fprintf(stderr, "ERROR: %s\n", err.c_str());
        return backend_exit_code(ST_LINK);
    }
    client_limits limits;
    if (uri.wait) limits.wait = *uri.wait;
    // The URI names a printer and not a port, so the port is -1 here and the closing message takes
    // the real one from the report.
    print_target target{uri.server, -1, uri.printer};
    print_report report;
    // Only the write function is set, as the stream is just written to.
    cookie_io_functions_t io{nullptr, info_write, nullptr, nullptr};
    std::FILE* notes = fopencookie(nullptr, "w", io);
    if (!notes) notes = stderr;
    // Line buffering brings each note to the scheduler when its newline is written, not when the
    // job ends.
    setvbuf(notes, nullptr, _IOLBF, 0);
    client_status st = print_to(
        *link, target, *src, limits, [](uint64_t) {}, notes, report, err);
    // Closing flushes what is left, so the notes come out before the final message. The fallback
    // stderr must stay open for that message.
    if (notes != stderr) std::fclose(notes);
    // The state set above is taken back on success and failure alike, or CUPS would go on showing
    // it for the printer.
    std::fputs("STATE: -connecting-to-device\n", stderr);
    if (st == ST_OK) {
        std::fprintf(stderr, "INFO: %llu bytes printed on lpt%d of %s\n",
                     static_cast<unsigned long long>(report.outcome.acked), report.port + 1,
                     station_text(report.server).c_str());
    } else {
        std::fprintf(stderr, "ERROR: %s\n", err.c_str());
    }
    return backend_exit_code(st);
}

}  // namespace

bool parse_backend_uri(const std::string& text, backend_uri& uri, std::string& err) {
    const std::string scheme = "tarvelin://";
    // Set ahead for the plain false returns below; a bad option replaces it with its own text, and
    // success clears it.
    err = "device URI " + text + ": not tarvelin://SERVER/NAME";
    if (text.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = text.substr(scheme.size());
    std::string query;
    // The query is cut off before anything is decoded, so an escaped %3F in the name stays part of
    // the name.
    if (std::size_t q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
    }
    std::size_t slash = rest.find('/');
    if (slash == std::string::npos || !parse_station(rest.substr(0, slash), uri.server))
        return false;
    if (!percent_decode(rest.substr(slash + 1), uri.printer) || uri.printer.empty() ||
        uri.printer.size() + 1 > DATA_MAX)
        return false;
    // Checked after decoding, so escaped forms such as %0A or %2F are caught too.
    for (unsigned char c : uri.printer)
        if (c < 0x20 || c == 0x7F || c == '/') return false;
    // Takes one key=value pair a turn. A trailing '&' is accepted, an empty pair between two is
    // not, and of a repeated key the last one counts.
    for (std::size_t at = 0; at < query.size();) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(at, end - at), value;
        // Past the '&', or past the end after the last pair, which ends the loop.
        at = end + 1;
        std::size_t eq = pair.find('=');
        if (eq == std::string::npos || !percent_decode(pair.substr(eq + 1), value)) return false;
        std::string key = pair.substr(0, eq);
        if (key == "interface") {
            if (!interface_name_ok(value)) {
                err = "device URI " + text + ": interface=" + value + " is no interface name";
                return false;
            }
            uri.interface = value;
        } else if (key == "vector") {
            uint8_t v;
            if (!parse_vector(value, v)) {
                err = "device URI " + text + ": vector=" + value + " (0x60 to 0x7F)";
                return false;
            }
            uri.vector = v;
        } else if (key == "wait") {
            char* e = nullptr;
            double s = std::strtod(value.c_str(), &e);
            // `*e` is set when text follows the number, as in "5s". The upper bound is one day,
            // which also keeps the conversion to milliseconds in range.
            if (value.empty() || *e || !std::isfinite(s) || s < 0 || s > 86400) {
                err = "device URI " + text + ": wait=" + value + " (seconds)";
                return false;
            }
            uri.wait = milliseconds(static_cast<long long>(s * 1000));
        } else {
            err = "device URI " + text + ": unknown option " + key;
            return false;
        }
    }
    err.clear();
    return true;
}

// The code decides what the scheduler does with the job, so RETRY is kept for conditions that can
// pass by themselves. A status not listed here, ST_LINK among them, counts as failed.
int backend_exit_code(client_status st) {
    switch (st) {
    case ST_OK:
    case ST_EMPTY:
        return CUPS_BACKEND_OK;
    case ST_NO_ANSWER:   // the server is away for now
    case ST_WAIT_LIMIT:  // the port stayed in use, or the server held the data, too long
        return CUPS_BACKEND_RETRY;
    case ST_INTERRUPTED:  // the scheduler stopped the job
    case ST_CANCELLED:    // the print server's operator (or the web) cancelled it
        return CUPS_BACKEND_CANCEL;
    default:  // the server refuses, no such printer, or no driver to reach it
        return CUPS_BACKEND_FAILED;
    }
}

// The argument count picks the mode: 1 lists devices, 6 prints standard input, 7 prints a named
// file, and 2 is only for help or the version.
int cups_backend_main(int argc, char** argv) {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    // The flags are zero, so without SA_RESTART a blocked poll returns at once and the stop flag
    // is noticed.
    sigaction(SIGTERM, &sa, nullptr);  // a cancelled job: end it so the port is free soon
    // A write to a closed pipe or socket then returns an error instead of ending the process
    // halfway through a job.
    signal(SIGPIPE, SIG_IGN);
    // The scheduler reads standard error while the job runs, so messages must not sit in a buffer.
    setbuf(stderr, nullptr);
    if (argc == 1) return discover();
    std::string name = program_name(argv[0], "tarvelin");
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts(version_line(name).c_str());
        return CUPS_BACKEND_OK;
    }
    bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    if (argc != 6 && argc != 7 && !help) {
        std::fputs(BACKEND_USAGE, stderr);
        return CUPS_BACKEND_FAILED;
    }
    if (help) {
        std::fputs(help_for(BACKEND_USAGE, "tarvelin", name).c_str(), stdout);
        return CUPS_BACKEND_OK;
    }
    return job(argc, argv);
}
