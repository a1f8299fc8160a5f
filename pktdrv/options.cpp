// Reading the command line of `pktdrv`.
#include "pktdrv/options.h"

#include <cstdlib>

// Adjacent literals join into one string, so each line needs its own \n. main passes the text
// through help_for together with the name the program was started under. Defaults, ranges and exit
// statuses are repeated here as plain text and must be changed along with the code that sets them.
const char* const USAGE =
    "usage: pktdrv [--interface IF | --segment NAME | --stream PATH [--group NAME] |\n"
    "               --vde DIR] [--vector 0xNN] [--address MAC] [--foreground]\n"
    "              [--drop-rate P] [--relay] [--capture FILE [--capture-size MB]]\n"
    "       pktdrv --help | --version\n"
    "\n"
    "The resident packet driver: serves the packet driver functions to the programs of\n"
    "this machine on one network attachment.\n"
    "\n"
    "  --interface IF   a raw packet socket on Ethernet interface IF (needs CAP_NET_RAW)\n"
    "  --segment NAME   the virtual segment NAME of this machine (default: default)\n"
    "  --stream PATH    a hub for emulated stations on the UNIX stream socket PATH, in\n"
    "                   QEMU's stream framing (QEMU -netdev stream, dosemu2 $_netsock);\n"
    "                   the socket is for this user only (mode 0600)\n"
    "  --group NAME     with --stream: members of group NAME may connect too (0660)\n"
    "  --vde DIR        a port of the VDE switch at DIR (86Box, QEMU -netdev vde,\n"
    "                   dosemu2); joins it again when the switch comes back\n"
    "  --vector 0xNN    the vector to serve, 0x60 to 0x7F (default: the first free one)\n"
    "  --address MAC    the station address, e.g. 02:00:00:00:00:01 (default: on a\n"
    "                   segment, a hub or a switch one derived from its name, the vector\n"
    "                   and the host; on an interface its own)\n"
    "  --foreground     stay in the foreground instead of going resident\n"
    "  --drop-rate P    lose this share (0 to 1) of the frames each way, for tests (where\n"
    "                   they have sockets of their own, the programs lose received and\n"
    "                   sent frames themselves)\n"
    "  --relay          on an interface or a segment, carry the frames through the driver\n"
    "                   instead of handing each program a socket of its own (to compare)\n"
    "  --capture FILE   write every frame the programs send or take to FILE in pcap\n"
    "                   format (for Wireshark; written at least every 0.1 s; FILE may\n"
    "                   be a FIFO); on an interface the frames then pass the driver\n"
    "  --capture-size MB  move FILE to FILE.1 and begin a new FILE when it reaches MB\n"
    "                   megabytes (millions of bytes)\n"
    "  --help           this text\n"
    "  --version        the version, one line\n"
    "\n"
    "The sockets live in $PKTDRV_DIR, else /run/pktdrv for root, else\n"
    "$XDG_RUNTIME_DIR/pktdrv, else /tmp/pktdrv-<uid>. The directory must be the\n"
    "driver's and private (mode 0700), or open to its group (mode 0750): then the\n"
    "members of that group may use the driver too (the socket takes the directory's\n"
    "group; a driver outside that group warns, and the directory must be setgid,\n"
    "mode 2750). Besides them only the driver's own user and root may connect.\n"
    "\n"
    "Where stderr is the journal ($JOURNAL_STREAM, as systemd sets it) its lines on\n"
    "stderr start with their syslog priority: <3> errors, <4> warnings. With\n"
    "$NOTIFY_SOCKET set it tells the service manager READY=1 once its socket listens.\n"
    "\n"
    "Exit status: 0 after terminate or a signal, 1 when it cannot start, 2 for a bad\n"
    "command line.\n";

namespace {

// Reads a share from 0 to 1 and leaves r untouched on failure, so the option keeps its earlier
// value.
bool parse_rate(const char* s, double& r) {
    char* end = nullptr;
    double x = std::strtod(s, &end);
    // An empty string is refused, as is anything left over after the number: "0.5x" stops at the
    // x. The range test is written as a negation so that NaN, for which every comparison is false,
    // is refused too.
    if (!*s || *end || !(x >= 0 && x <= 1)) return false;
    r = x;
    return true;
}

}  // namespace

// Goes through the arguments once from left to right and stops at the first error with its text in
// err. What was read before the error stays in o, so the caller must look at the result first;
// main then exits with status 2.
bool parse_options(int argc, char** argv, options& o, std::string& err) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            // Returns at once, so later arguments are not read and the attachment settings are not
            // checked: "--help --bogus" succeeds, while "--bogus --help" fails at the first word.
            o.help = true;
            return true;
        }
        if (a == "--version") {
            o.version = true;
            return true;
        }
        if (a == "--foreground") {
            o.foreground = true;
            continue;
        }
        if (a == "--relay") {
            o.relay = true;
            continue;
        }
        // The attachment code decides which options are its own for the driver role. This file
        // knows by name only the options that concern the driver itself.
        bool medium = attachment_option(attach_role::driver, a);
        // Unknown names are refused before a value is looked for, so a mistyped last option is
        // reported as unknown and not as lacking a value.
        if (!medium && a != "--vector" && a != "--drop-rate") {
            err = "unknown option " + a;
            return false;
        }
        if (i + 1 >= argc) {
            err = a + " needs a value";
            return false;
        }
        // The next argument is taken as the value whatever it looks like: in "--vector
        // --foreground" the second word is tried as a vector number, not as an option. Advancing i
        // here keeps the loop from reading it again.
        const char* v = argv[++i];
        if (medium) {
            if (!read_attachment_option(attach_role::driver, a, v, o.attach, err)) return false;
        } else if (a == "--vector") {
            if (!parse_vector(v, o.vector)) {
                err = std::string("--vector ") + v + ": must be 0x60 to 0x7F";
                return false;
            }
        } else if (!parse_rate(v, o.drop_rate)) {
            err = std::string("--drop-rate ") + v + ": must be a number from 0 to 1";
            return false;
        }
    }
    // Checked only after the loop, because options may come in any order and a setting can depend
    // on one that follows it.
    return check_attachment_config(o.attach, err);
}
