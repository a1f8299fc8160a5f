// The server program on Linux: command line, signals, terminal and tick source around
// the start-up and the main loop.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/conio.h"
#include "net/pkt_buffer.h"
#include "pc/heap.h"
#include "pc/screen.h"
#include "pc/std_output.h"
#include "platform/attention.h"
#include "platform/notify.h"
#include "platform/program_text.h"
#include "platform/service_log.h"
#include "platform/sleep.h"
#include "platform/terminal.h"
#include "platform/tick_source.h"
#include "printers/printer.h"
#include "printers/schemes.h"
#include "proto/ports.h"
#include "server/jobs.h"
#include "server/keys.h"
#include "server/main_loop.h"
#include "server/message_line.h"
#include "server/notice.h"
#include "server/reserve.h"
#include "server/stop.h"
#include "server/strangers.h"
#include "server/web_feed.h"
#include "web/listen.h"

namespace {

// 300 buffers is what a DOS PC had left for the pool after DOS, the driver and the
// program: about 450 KB, 100 buffers (150 KB of print data) per port.
constexpr long DEFAULT_BUFFERS = 300;
constexpr long MIN_BUFFERS = PORT_COUNT;  // one per port at least
constexpr long MAX_BUFFERS = 999;  // the screen shows three digits
constexpr int EXIT_USAGE = 3;
// A byte printer is written a whole block at once while a job streams: a write per 16 KB
// cost about 1.5 us per frame, per 64 KB 1. GATHER_MS bounds the wait of every byte, so
// a printer slower than the network (any real one) sees no difference.
constexpr uint32_t GATHER_BYTES = PRINTER_BLOCK;
constexpr int GATHER_MS = 20;  // ms gathered bytes wait at most

const char* const USAGE =
    "usage: server [--lpt1 DEV] [--lpt2 DEV] [--lpt3 DEV] [--buffers N] [--headless]\n"
    "              [--only-known] [--spool DIR] [--job-log FILE]\n"
    "              [--http [ADDR:]PORT [--http-token FILE]]\n"
    "              [name1 [name2 [name3]]]\n"
    "       server --help | --version\n"
    "\n"
    "Shares up to three printers with the stations of the network, through the packet\n"
    "driver (pktdrv) in $PKTDRV_DIR. name1..name3 are the printer names of lpt1..lpt3\n"
    "(nul: no name); client.dat in the working directory names the stations.\n"
    "\n"
    "@LPT@"
    "  --spool DIR   where accepted print data waits for its printer (default\n"
    "                $STATE_DIRECTORY, /var/spool/tarvelin for root, else\n"
    "                $XDG_STATE_HOME/tarvelin or ~/.local/state/tarvelin)\n"
    "  --job-log FILE  one CSV line per finished job: port, station, address,\n"
    "                job name, bytes, start, end, result, retries, reason, id\n"
    "  --http [ADDR:]PORT  a status page, JSON, metrics (/metrics) and live events on\n"
    "                HTTP; without ADDR on loopback only (127.0.0.1 and ::1); it shows\n"
    "                who prints what, so mind where it listens; empty: off\n"
    "  --http-token FILE  the secret (first line of FILE, not readable by others)\n"
    "                that a cancel or reprint over HTTP needs as Authorization:\n"
    "                Bearer SECRET; without it the web is read-only\n"
    "  --buffers N   frame buffers in the pool, 3 to 999 (default 300)\n"
    "  --headless    no full-screen display; message-line events go to stderr (also\n"
    "                when stdout is no terminal)\n"
    "  --only-known  print data and cancels only from stations listed in client.dat;\n"
    "                others get BUSY (queries and screen requests are answered)\n"
    "  --help        this text\n"
    "  --version     the version, one line\n"
    "\n"
    "Keys: F1 F2 F3 cancel the job on lpt1 lpt2 lpt3, F9 byte counts, F10 stop.\n"
    "SIGTERM, SIGINT and SIGHUP stop the server like F10 answered yes.\n"
    "\n"
    "Exit status: 0 stopped by SIGTERM, SIGINT or SIGHUP; 1 stopped with F10, no packet\n"
    "driver found, the driver cannot tell its interface type, or the clock tick could\n"
    "not be started;\n"
    "2 the driver refused the registration (e.g. another server holds the type);\n"
    "3 bad command line, a printer device given with --lptN cannot be used, the\n"
    "spool directory or the job log cannot be opened, another server holds the\n"
    "spool directory, or the web interface cannot listen (--http).\n"
    "\n"
    "Where stderr is the journal ($JOURNAL_STREAM, as systemd sets it) every line on\n"
    "stderr starts with its syslog priority: <3> errors, <4> warnings, <6> events.\n"
    "With $NOTIFY_SOCKET set it tells the service manager READY=1 once registered.\n";

// The --lptN paragraph, from the table of printer forms, wrapped as the rest.
std::string lpt_usage() {
    constexpr std::size_t INDENT = 16, WIDTH = 80;
    std::string text = "printer of lptN: " + printer_forms_text() +
                       ", or none (default: /dev/parport(N-1) when it exists, else none); "
                       "options after ?, joined by &: " +
                       printer_options_text();
    std::string out = "  --lptN DEV    ", line;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(at, end - at);
        if (!line.empty() && INDENT + line.size() + 1 + word.size() > WIDTH) {
            out += line + "\n" + std::string(INDENT, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    return out + line + "\n";
}

std::string usage() {
    std::string u = USAGE;
    u.replace(u.find("@LPT@"), 5, lpt_usage());
    return u;
}

struct options {
    const char* lpt[PORT_COUNT] = {};
    long buffers = DEFAULT_BUFFERS;
    bool headless = false;
    std::string spool;
    std::string job_log;
    std::string http;
    std::string http_token;
    int name_count = 0;
    char* names[PORT_COUNT] = {};
};

const char* ERR() {
    return log_prefix(LOG_PRIORITY_ERROR);
}

void on_stop_signal(int) {
    server_request_stop(stop_cause::signal);
}

bool parse_count(const char* text, long& value) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end) return false;
    value = v;
    return true;
}

// 0 to go on, else the exit status.
int parse_options(int argc, char** argv, options& o) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (!options_done && a == "--") {
            options_done = true;
        } else if (!options_done && (a == "--help" || a == "-h")) {
            std::fputs(help_for(usage(), "server", program_name(argv[0], "server")).c_str(), stdout);
            std::exit(0);
        } else if (!options_done && a == "--version") {
            std::puts(version_line(program_name(argv[0], "server")).c_str());
            std::exit(0);
        } else if (!options_done && a == "--headless") {
            o.headless = true;
        } else if (!options_done && a == "--only-known") {
            only_known = true;
        } else if (!options_done && (a == "--lpt1" || a == "--lpt2" || a == "--lpt3")) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%sserver: %s needs a device (or none)\n", ERR(), a.c_str());
                return EXIT_USAGE;
            }
            o.lpt[a[5] - '1'] = argv[++i];
        } else if (!options_done && (a == "--http" || a == "--http-token")) {
            // An empty value is the option left out: the service unit always passes both.
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%sserver: %s needs %s\n", ERR(), a.c_str(),
                             a == "--http" ? "[ADDR:]PORT" : "a file");
                return EXIT_USAGE;
            }
            (a == "--http" ? o.http : o.http_token) = argv[++i];
        } else if (!options_done && (a == "--spool" || a == "--job-log")) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "%sserver: %s needs a path\n", ERR(), a.c_str());
                return EXIT_USAGE;
            }
            (a == "--spool" ? o.spool : o.job_log) = argv[++i];
        } else if (!options_done && a == "--buffers") {
            long n = 0;
            if (i + 1 >= argc || !parse_count(argv[i + 1], n) || n < MIN_BUFFERS ||
                n > MAX_BUFFERS) {
                std::fprintf(stderr, "%sserver: --buffers needs a number from %ld to %ld\n", ERR(),
                             MIN_BUFFERS, MAX_BUFFERS);
                return EXIT_USAGE;
            }
            o.buffers = n;
            ++i;
        } else if (!options_done && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "%sserver: unknown option %s (see server --help)\n", ERR(),
                         a.c_str());
            return EXIT_USAGE;
        } else if (o.name_count < PORT_COUNT) {
            o.names[o.name_count++] = argv[i];
        } else {
            std::fprintf(stderr, "%sserver: at most three printer names\n", ERR());
            return EXIT_USAGE;
        }
    }
    if (!o.http_token.empty() && o.http.empty()) {
        std::fprintf(stderr, "%sserver: --http-token needs --http\n", ERR());
        return EXIT_USAGE;
    }
    return 0;
}

// 0 when the web interface listens (or is not asked for), else the exit status.
int start_web(const options& o) {
    if (o.http.empty()) return 0;
    web_listen where;
    std::string token, err;
    if (!web_listen_parse(o.http, where, err) ||
        (!o.http_token.empty() && !web_token_read(o.http_token, token, err)) ||
        !web_feed_start(where, token, o.lpt, static_cast<int>(o.buffers), err)) {
        std::fprintf(stderr, "%sserver: %s\n", ERR(), err.c_str());
        return EXIT_USAGE;
    }
    return 0;
}

void install_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        if (sigaction(sig, &sa, nullptr) != 0) {
            std::fprintf(stderr, "%sserver: sigaction: %s\n", ERR(), std::strerror(errno));
        }
    }
    // A printer FIFO whose reader goes away must show "off", not end the server.
    signal(SIGPIPE, SIG_IGN);
}

bool headless = false;

void console_start() {
    con_attach_screen();
    if (!terminal_start(headless)) {
        message_line_log(stderr, log_prefix(LOG_PRIORITY_EVENT));
        notice_log(stderr, log_prefix(LOG_PRIORITY_WARNING));
    }
}

// Without a terminal nobody sees the screen, where the driver's error was printed: it is
// said again on standard error, from the code the start-up handed back.
void report_start_failure(const start_result& r) {
    const char* what = r.failure == start_failure::refused        ? "refused the registration"
                       : r.failure == start_failure::no_interface ? "cannot tell its interface type"
                                                                  : nullptr;
    if (!what) return;
    std::fprintf(stderr, "%sserver: the packet driver %s: Error : %s\n", ERR(), what,
                 pd_error_name(r.driver.code));
}

// 0 when every port is set up, else the exit status.
int configure_printers(const options& o) {
    for (int p = 0; p < PORT_COUNT; ++p) {
        std::string err;
        if (o.lpt[p] && !printer_configure(p, o.lpt[p], err)) {
            std::fprintf(stderr, "%sserver: --lpt%d: %s\n", ERR(), p + 1, err.c_str());
            return EXIT_USAGE;
        }
        // The default port is a guess; one that cannot be used is left out, said once.
        if (!o.lpt[p] && !printer_configure_default(p, err)) {
            std::fprintf(stderr, "%sserver: lpt%d left out: %s\n", log_prefix(LOG_PRIORITY_WARNING),
                         p + 1, err.c_str());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    service_log_enable(journal_stream_is(STDERR_FILENO));
    // The start-up's texts for the screen that is not there yet go to stdout.
    if (journal_stream_is(STDOUT_FILENO)) out_set_line_prefix(journal_prefix(LOG_PRIORITY_WARNING));
    options o;
    if (int status = parse_options(argc, argv, o)) return status;
    headless = o.headless;
    if (headless || !isatty(STDERR_FILENO)) notice_log(stderr, log_prefix(LOG_PRIORITY_WARNING));
    if (int status = configure_printers(o)) {
        printer_close_all(0);
        return status;
    }
    // A write per frame costs a printer's device a system call per frame; a few frames'
    // worth at once, and never held back long enough for anyone to notice.
    printer_gather(GATHER_BYTES, GATHER_MS);
    if (std::string e; !jobs_open(o.spool, o.job_log, e)) {
        std::fprintf(stderr, "%sserver: %s\n", ERR(), e.c_str());
        printer_close_all(0);
        return EXIT_USAGE;
    }
    for (int p = 0; p < PORT_COUNT; ++p) reserve_set_printer(p, bios_lpt_base[p] != 0);
    // Bound before the screen takes the terminal, so a port in use is one line and status 3.
    if (int status = start_web(o)) {
        printer_close_all(0);
        return status;
    }
    install_signals();
    heap_init(static_cast<std::size_t>(o.buffers), sizeof(pkt_buffer));
    if (!tick_source_start()) {
        printer_close_all(0);
        return EXIT_NO_DRIVER;
    }

    char* start_argv[4] = {argv[0], o.names[0], o.names[1], o.names[2]};
    start_result started = server_start(1 + o.name_count, start_argv, console_start);
    if (started.status == START_RUNNING) {
        std::string err;
        if (!notify_send("READY=1\nSTATUS=registered with the packet driver", err)) {
            std::fprintf(stderr, "%sserver: %s\n", log_prefix(LOG_PRIORITY_WARNING), err.c_str());
        }
        while (!server_stop_requested()) {
            main_loop_pass();
            if (server_stop_requested()) break;
            // What the pass wrote is shown before the loop may sleep; with nothing
            // changed that costs one comparison of the screen.
            terminal_present();
            // A terminal shows the load every second; without one, ticks only on demand.
            tick_source_want(terminal_active() || main_loop_needs_ticks());
            sleep_wait(main_loop_wait_ms());  // with 0: only the frames that came meanwhile
        }
    }
    web_feed_stop();
    bool shown = terminal_active();
    // The one way out, for the stop and for a start-up that failed alike (server/stop.h).
    server_end(started);
    out_end_line();  // "Load with lanwake." ends without one
    if (!shown) report_start_failure(started);
    return server_exit_status(started);
}
