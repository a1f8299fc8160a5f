// Reading the command line of `pktdrv`.
#include "pktdrv/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "proto/station_address.h"

const char* const USAGE =
    "usage: pktdrv [--interface IF | --segment NAME] [--vector 0xNN] [--address MAC]\n"
    "              [--foreground] [--drop-rate P] [--relay]\n"
    "\n"
    "The resident packet driver: serves the packet driver functions to the programs of\n"
    "this machine on one network attachment.\n"
    "\n"
    "  --interface IF   a raw packet socket on Ethernet interface IF (needs CAP_NET_RAW)\n"
    "  --segment NAME   the virtual segment NAME of this machine (default: default)\n"
    "  --vector 0xNN    the vector to serve, 0x60 to 0x7F (default: the first free one)\n"
    "  --address MAC    the station address, e.g. 02:00:00:00:00:01 (default: on a\n"
    "                   segment one derived from its name, the vector and the host; on\n"
    "                   an interface its own)\n"
    "  --foreground     stay in the foreground instead of going resident\n"
    "  --drop-rate P    lose this share (0 to 1) of the frames each way, for tests (on an\n"
    "                   interface the programs lose received and sent frames themselves)\n"
    "  --relay          on an interface, carry the frames through the driver instead of\n"
    "                   handing each program a filtered socket of its own (to compare)\n"
    "  --help           this text\n"
    "\n"
    "The sockets live in $PKTDRV_DIR, else /run/pktdrv for root, else\n"
    "$XDG_RUNTIME_DIR/pktdrv, else /tmp/pktdrv-<uid>.\n";

namespace {

bool parse_vector(const char* s, uint8_t& v) {
    char* end = nullptr;
    errno = 0;
    long x = std::strtol(s, &end, 0);
    if (!*s || *end || errno || x < 0x60 || x > 0x7F) return false;
    v = uint8_t(x);
    return true;
}

bool parse_rate(const char* s, double& r) {
    char* end = nullptr;
    double x = std::strtod(s, &end);
    if (!*s || *end || !(x >= 0 && x <= 1)) return false;
    r = x;
    return true;
}

}  // namespace

bool parse_options(int argc, char** argv, options& o, std::string& err) {
    bool seg = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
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
        bool takes = a == "--interface" || a == "--segment" || a == "--vector" ||
                     a == "--address" || a == "--drop-rate";
        if (!takes) {
            err = "unknown option " + a;
            return false;
        }
        if (i + 1 >= argc) {
            err = a + " needs a value";
            return false;
        }
        const char* v = argv[++i];
        if (a == "--interface") {
            o.interface = v;
            if (o.interface.empty()) {
                err = "--interface needs an interface name";
                return false;
            }
        } else if (a == "--segment") {
            o.segment = v;
            seg = true;
        } else if (a == "--vector") {
            if (!parse_vector(v, o.vector)) {
                err = std::string("--vector ") + v + ": must be 0x60 to 0x7F";
                return false;
            }
        } else if (a == "--address") {
            if (!parse_station(v, o.address) || (o.address[0] & 1)) {
                err = std::string("--address ") + v +
                      ": six hexadecimal pairs joined by ':' or '-', not a group address";
                return false;
            }
            o.has_address = true;
        } else if (!parse_rate(v, o.drop_rate)) {
            err = std::string("--drop-rate ") + v + ": must be a number from 0 to 1";
            return false;
        }
    }
    if (seg && !o.interface.empty()) {
        err = "--interface and --segment exclude each other";
        return false;
    }
    return true;
}
