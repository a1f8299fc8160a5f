// A real vde_switch (Debian vde2) for the tests, in a directory of the test's own. Run
// as a daemon: in the foreground it ends when its standard input does.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "e2e_support.h"

namespace e2e {

inline const char* const VDE_SWITCH = "/usr/bin/vde_switch";

#ifndef VDE_UNDER_SANITIZER
#define VDE_UNDER_SANITIZER 0
#endif
inline const char* const SANITIZER_REASON =
    "libvdeplug loads its plugins with RTLD_DEEPBIND, which AddressSanitizer refuses";

struct vde_switch {
    fs::path dir, pidfile;
    pid_t pid = -1;
    vde_switch(const fs::path& d, const fs::path& pf) : dir(d), pidfile(pf) {}
    ~vde_switch() { stop(); }
    vde_switch(const vde_switch&) = delete;
    bool start() {
        if (run({VDE_SWITCH, "--daemon", "--pidfile", pidfile.string(), "--sock", dir.string()},
                {}) != 0)
            return false;
        return wait_until([&] {
            pid = std::atoi(read_file(pidfile).c_str());
            return pid > 0 && fs::exists(dir / "ctl");
        });
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        wait_until([&] { return kill(pid, 0) != 0; });
        pid = -1;
    }
};

}  // namespace e2e
