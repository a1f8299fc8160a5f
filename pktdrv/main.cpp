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

#include "attach/capture_attachment.h"
#include "attach/open_attachment.h"
#include "attach/raw_socket.h"
#include "pktdrv/driver.h"
#include "pktdrv/log.h"
#include "pktdrv/mtu_check.h"
#include "pktdrv/options.h"
#include "pktdrv/serve.h"
#include "pktdrv/vector_socket.h"
#include "platform/notify.h"
#include "platform/program_text.h"
#include "platform/service_log.h"
#include "proto/pd_wire.h"
#include "proto/station_address.h"

namespace {

int startup_error(const std::string& text) {
    std::fprintf(stderr, "%spktdrv: %s\n", log_prefix(LOG_PRIORITY_ERROR), text.c_str());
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
    bool parsed = parse_options(argc, argv, o, err);
    service_log_enable(journal_stream_is(STDERR_FILENO));
    if (!parsed) {
        std::fprintf(stderr, "%spktdrv: %s (see pktdrv --help)\n", log_prefix(LOG_PRIORITY_ERROR),
                     err.c_str());
        return 2;
    }
    std::string name = program_name(argv[0], "pktdrv");
    if (o.help) {
        std::fputs(help_for(USAGE, "pktdrv", name).c_str(), stdout);
        return 0;
    }
    if (o.version) {
        std::puts(version_line(name).c_str());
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
        if (!getcwd(cwd, sizeof cwd))
            return startup_error(std::string("getcwd: ") + std::strerror(errno));
        setenv("PKTDRV_DIR", (std::string(cwd) + "/" + d).c_str(), 1);
    }

    vector_socket v;
    if (!open_vector(o.vector, v, err)) return startup_error(err);
    if (!v.warning.empty()) log_line(v.warning);
    char vname[5];
    pd_vector_name(v.vector, vname);

    const attachment_config& config = o.attach;
    // A capture sees only what passes through the driver: with one, the programs on an
    // interface send and take their frames through it.
    bool relay = o.relay || !config.capture.empty();
    attach_note note = [](const std::string& text) { log_line(text); };
    std::unique_ptr<attachment> att = open_attachment(config, attach_role::driver, vname, note, err);
    // Every program gets a socket of its own; ours only sends and sets the address.
    if (att && !relay) att->mute();
    driver d;
    if (att && !config.capture.empty()) {
        // What the programs take, not the rest of the interface's traffic.
        auto cap = open_capture(config.capture, config.capture_size, err);
        auto wanted = [&d](const uint8_t* f, std::size_t n) { return driver_wants(d, f, n); };
        att = cap ? capture_attachment(std::move(att), std::move(cap), note, err, wanted) : nullptr;
    }
    if (!att) {
        close_vector(v);
        return startup_error(err);
    }

    if (config.kind == attach_kind::interface) {
        int mtu = 0;
        if (!interface_mtu(config.where, mtu, err)) {
            log_line(err);
        } else if (std::string w = mtu_warning(config.where, mtu); !w.empty()) {
            log_line(w);
        }
    }

    d.att = att.get();
    std::string medium = attachment_text(config);
    d.name = "pktdrv " + medium;
    d.if_type = config.kind == attach_kind::interface ? 2 : 1;
    d.drop_rate = o.drop_rate;
    d.relay = relay;
    d.rng.seed(std::random_device{}());

    std::string where = std::string("vector ") + vname + " at " + v.path + ", " + medium +
                        ", station " + station_text(att->address()) +
                        (config.capture.empty() ? "" : ", capture " + config.capture);
    if (!o.foreground) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) {
            close_vector(v);
            return startup_error(std::string("fork: ") + std::strerror(errno));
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
        // Under systemd stdout is the journal's stream too.
        const char* prefix =
            journal_stream_is(STDOUT_FILENO) ? journal_prefix(LOG_PRIORITY_EVENT) : "";
        std::printf("%spktdrv: %s, pid %d\n", prefix, where.c_str(), int(getpid()));
        std::fflush(stdout);
    }

    int sfd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        close_vector(v);
        return startup_error(std::string("signalfd: ") + std::strerror(errno));
    }
    if (!notify_send("READY=1\nSTATUS=" + where, err)) log_line(err);
    int status = serve(d, v, sfd);
    close_vector(v);
    return status;
}
