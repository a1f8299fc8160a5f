// The server program on Linux: command line, signals, terminal and tick source around
// the start-up and the main loop.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/conio.h"
#include "net/pkt_buffer.h"
#include "platform/attention.h"
#include "pc/heap.h"
#include "printers/printer.h"
#include "pc/screen.h"
#include "platform/terminal.h"
#include "platform/tick_source.h"
#include "server/jobs.h"
#include "server/keys.h"
#include "server/main_loop.h"
#include "server/message_line.h"

namespace {

// 300 buffers is what a DOS PC had left for the pool after DOS, the driver and the
// program: about 450 KB, 100 buffers (150 KB of print data) per port.
constexpr long DEFAULT_BUFFERS = 300;
constexpr long MIN_BUFFERS = 3;    // one per port at least
constexpr long MAX_BUFFERS = 999;  // the screen shows three digits
constexpr int EXIT_USAGE = 3;

const char* const USAGE =
    "usage: server [--lpt1 DEV] [--lpt2 DEV] [--lpt3 DEV] [--buffers N] [--headless]\n"
    "              [--spool DIR] [--job-log FILE] [name1 [name2 [name3]]]\n"
    "\n"
    "Shares up to three printers with the stations of the network, through the packet\n"
    "driver (pktdrv) in $PKTDRV_DIR. name1..name3 are the printer names of lpt1..lpt3\n"
    "(nul: no name); client.dat in the working directory names the stations.\n"
    "\n"
    "  --lptN DEV    printer of lptN: /dev/parportN, /dev/usb/lpN, a FIFO or file path,\n"
    "                socket://HOST[:PORT], ipp://HOST[:PORT]/PATH, ipps://...,\n"
    "                cups:QUEUE, cups: (the default queue), pdf:DIR, or none\n"
    "                (default: /dev/parport(N-1) when it exists, else none);\n"
    "                options after ?, joined by &: idle=SECONDS ff=0|1\n"
    "                charset=cp437|cp850|none format=MIME\n"
    "  --spool DIR   where accepted print data waits for its printer (default\n"
    "                $STATE_DIRECTORY, /var/spool/tarvelin for root, else\n"
    "                $XDG_STATE_HOME/tarvelin or ~/.local/state/tarvelin)\n"
    "  --job-log FILE  one CSV line per finished job: port, station, address,\n"
    "                job name, bytes, start, end, result, retries\n"
    "  --buffers N   frame buffers in the pool, 3 to 999 (default 300)\n"
    "  --headless    no full-screen display; message-line events go to stderr (also\n"
    "                when stdout is no terminal)\n"
    "  --help        this text\n"
    "\n"
    "Keys: F1 F2 F3 cancel the job on lpt1 lpt2 lpt3, F9 byte counts, F10 stop.\n"
    "SIGTERM, SIGINT and SIGHUP stop the server like F10 answered yes.\n"
    "\n"
    "Exit status: 1 stopped (F10 or a signal), no packet driver found, or the clock\n"
    "tick could not be started;\n"
    "2 the driver refused the registration (e.g. another server holds the type);\n"
    "3 bad command line, a printer device given with --lptN cannot be used, or the\n"
    "spool directory or the job log cannot be opened.\n";

struct options {
    const char* lpt[3] = {nullptr, nullptr, nullptr};
    long buffers = DEFAULT_BUFFERS;
    bool headless = false;
    std::string spool;
    std::string job_log;
    int name_count = 0;
    char* names[3] = {nullptr, nullptr, nullptr};
};

std::atomic<int> stop_signal{0};

void on_stop_signal(int sig) {
    stop_signal.store(sig);
    attention_set();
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
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (!options_done && a == "--headless") {
            o.headless = true;
        } else if (!options_done && (a == "--lpt1" || a == "--lpt2" || a == "--lpt3")) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "server: %s needs a device (or none)\n", a.c_str());
                return EXIT_USAGE;
            }
            o.lpt[a[5] - '1'] = argv[++i];
        } else if (!options_done && (a == "--spool" || a == "--job-log")) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "server: %s needs a path\n", a.c_str());
                return EXIT_USAGE;
            }
            (a == "--spool" ? o.spool : o.job_log) = argv[++i];
        } else if (!options_done && a == "--buffers") {
            long n = 0;
            if (i + 1 >= argc || !parse_count(argv[i + 1], n) || n < MIN_BUFFERS ||
                n > MAX_BUFFERS) {
                std::fprintf(stderr, "server: --buffers needs a number from %ld to %ld\n",
                             MIN_BUFFERS, MAX_BUFFERS);
                return EXIT_USAGE;
            }
            o.buffers = n;
            ++i;
        } else if (!options_done && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "server: unknown option %s (see server --help)\n", a.c_str());
            return EXIT_USAGE;
        } else if (o.name_count < 3) {
            o.names[o.name_count++] = argv[i];
        } else {
            std::fprintf(stderr, "server: at most three printer names\n");
            return EXIT_USAGE;
        }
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
            std::fprintf(stderr, "server: sigaction: %s\n", std::strerror(errno));
        }
    }
    // A printer FIFO whose reader goes away must show "off", not end the server.
    signal(SIGPIPE, SIG_IGN);
}

bool headless = false;

void console_start() {
    con_attach_screen();
    if (!terminal_start(headless)) message_line_log(stderr);
}

// Without a terminal nobody sees the screen, where the driver's error was printed: the
// line above the cursor. Said again on standard error.
void report_refusal() {
    int row = screen_cursor_row() - 1;
    if (row < 1) return;
    std::string line;
    for (int c = 0; c < SCREEN_COLS; ++c) {
        line += static_cast<char>(screen_memory[((row - 1) * SCREEN_COLS + c) * 2]);
    }
    std::size_t at = line.find("Error : ");
    if (at == std::string::npos) return;
    line = line.substr(at);
    line.erase(line.find_last_not_of(' ') + 1);
    std::fprintf(stderr, "server: the packet driver refused the registration: %s\n", line.c_str());
}

// 0 when every port is set up, else the exit status.
int configure_printers(const options& o) {
    for (int p = 0; p < 3; ++p) {
        std::string err;
        if (o.lpt[p] && !printer_configure(p, o.lpt[p], err)) {
            std::fprintf(stderr, "server: --lpt%d: %s\n", p + 1, err.c_str());
            return EXIT_USAGE;
        }
        // The default port is a guess; one that cannot be used is left out, said once.
        if (!o.lpt[p] && !printer_configure_default(p, err)) {
            std::fprintf(stderr, "server: lpt%d left out: %s\n", p + 1, err.c_str());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (int status = parse_options(argc, argv, o)) return status;
    headless = o.headless;
    if (int status = configure_printers(o)) return status;
    if (std::string e = jobs_open(o.spool, o.job_log); !e.empty()) {
        std::fprintf(stderr, "server: %s\n", e.c_str());
        return EXIT_USAGE;
    }
    install_signals();
    heap_init(static_cast<std::size_t>(o.buffers), sizeof(pkt_buffer));
    if (!pc_tick_source_start()) return EXIT_NO_DRIVER;

    char* start_argv[4] = {argv[0], o.names[0], o.names[1], o.names[2]};
    int status = server_start(1 + o.name_count, start_argv, console_start);
    if (status != START_RUNNING) {
        if (status == EXIT_NO_DRIVER) std::fputc('\n', stdout);
        if (status == EXIT_REFUSED && !terminal_active()) report_refusal();
        return status;
    }
    for (;;) {
        main_loop_pass();
        if (stop_signal.load()) server_stop();
        int wait = main_loop_wait_ms();
        if (wait != 0) {
            terminal_present();
            pc_wait(wait);
        }
    }
}
