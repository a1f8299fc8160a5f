// Placeholder until the socket transport lands: no driver answers at any vector.
#include "pc/pd_socket.h"

#include <unistd.h>

#include <cstdlib>

namespace {

class no_driver final : public pd_transport {
public:
    bool peek_vector(uint8_t, uint8_t[16]) override { return false; }
    void call(uint8_t, const pd_call_in&, pd_call_out& out) override {
        out.carry = true;
        out.regs.dx = 15 << 8;  // no_interface
    }
};

}  // namespace

pd_transport& pd_system_transport() {
    static no_driver t;
    return t;
}

std::string driver_dir() {
    if (const char* d = std::getenv("PKTDRV_DIR"); d && *d) return d;
    if (geteuid() == 0) return "/run/pktdrv";
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/pktdrv";
    return "/tmp/pktdrv-" + std::to_string(geteuid());
}
