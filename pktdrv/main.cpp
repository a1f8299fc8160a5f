// pktdrv: the resident packet driver. Owns one network attachment and serves the packet
// driver functions to the programs of this machine on the socket of its vector.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "pktdrv/driver.h"
#include "pktdrv/options.h"
#include "pktdrv/serve.h"
#include "pktdrv/vector_socket.h"
#include "proto/pd_wire.h"
#include "proto/station_address.h"

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "pktdrv: %s\n", text.c_str());
    return 1;
}

void to_dev_null() {
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    std::string err;
    if (!parse_options(argc, argv, o, err)) {
        std::fprintf(stderr, "pktdrv: %s (see pktdrv --help)\n", err.c_str());
        return 2;
    }
    if (o.help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);

    // The resident driver leaves the directory it was started in, so its paths must not
    // depend on it.
    if (const char* d = std::getenv("PKTDRV_DIR"); d && *d && *d != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return fail(std::string("getcwd: ") + std::strerror(errno));
        setenv("PKTDRV_DIR", (std::string(cwd) + "/" + d).c_str(), 1);
    }

    vector_socket v;
    if (!open_vector(o.vector, v, err)) return fail(err);
    char vname[5];
    pd_vector_name(v.vector, vname);

    std::unique_ptr<attachment> att;
    if (!o.interface.empty()) {
        att = open_interface(o.interface, err);
        if (att && o.has_address && !att->set_address(o.address, err)) att.reset();
        // Every program gets a socket of its own; ours only sends and sets the address.
        if (att && !o.relay) att->mute();
    } else {
        att = open_segment(o.segment, o.has_address ? &o.address : nullptr, err, vname);
    }
    if (!att) {
        close_vector(v);
        return fail(err);
    }

    driver d;
    d.att = att.get();
    d.name =
        o.interface.empty() ? "pktdrv segment " + o.segment : "pktdrv interface " + o.interface;
    d.if_type = o.interface.empty() ? 1 : 2;
    d.drop_rate = o.drop_rate;
    d.relay = o.relay;
    d.rng.seed(std::random_device{}());

    std::string where =
        std::string("vector ") + vname + " at " + v.path + ", " +
        (o.interface.empty() ? "segment " + o.segment : "interface " + o.interface) + ", station " +
        station_text(att->address());
    if (!o.foreground) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) {
            close_vector(v);
            return fail(std::string("fork: ") + std::strerror(errno));
        }
        if (pid > 0) {
            // The socket is listening already, so callers may connect as soon as we return.
            std::printf("pktdrv: %s, pid %d\n", where.c_str(), int(pid));
            std::fflush(stdout);
            _exit(0);
        }
        setsid();
        if (chdir("/") != 0) _exit(1);
        to_dev_null();
    } else {
        std::printf("pktdrv: %s, pid %d\n", where.c_str(), int(getpid()));
        std::fflush(stdout);
    }

    int sfd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        close_vector(v);
        return fail(std::string("signalfd: ") + std::strerror(errno));
    }
    int status = serve(d, v, sfd);
    close_vector(v);
    return status;
}
