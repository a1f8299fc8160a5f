// What pktdrv accepts from a program: arbitrary messages on its vector's socket, decoded
// as the driver decodes them and carried out by its call handling, interleaved with
// frames from the wire and connections that close. The replies must encode, and the
// handle table must stay within its bounds.
//
//   scripts/fuzz.sh pktdrv_wire_fuzz     (or build-fuzz/bin/pktdrv_wire_fuzz -max_total_time=60)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "attach/attachment.h"
#include "pktdrv/driver.h"
#include "proto/pd_wire.h"

namespace {

// The wire behind the driver: takes every frame, gives none.
class null_attachment final : public attachment {
  public:
    bool send(const uint8_t*, std::size_t n, std::string& err) override {
        if (n > PD_FRAME_MAX) {
            err = "too long";
            return false;
        }
        return true;
    }
    int fd() const override { return -1; }
    ssize_t receive(uint8_t*, std::size_t, std::string&) override { return 0; }
    station_addr address() const override { return addr_; }
    bool set_address(const station_addr& a, std::string&) override {
        addr_ = a;
        return true;
    }

  private:
    station_addr addr_{0x02, 0, 0, 0, 0, 1};
};

constexpr int CONNECTIONS = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    null_attachment wire;
    driver d;
    d.att = &wire;
    d.name = "fuzz";
    // Each piece: one control byte (connection, and what to do), a 16-bit length, bytes.
    std::size_t at = 0;
    while (at + 3 <= size) {
        uint8_t control = data[at];
        std::size_t n = data[at + 1] | std::size_t(data[at + 2]) << 8;
        at += 3;
        if (n > size - at) n = size - at;
        const uint8_t* piece = data + at;
        at += n;
        int conn = control % CONNECTIONS;
        switch ((control >> 2) % 4) {
            case 0:
            case 1: {
                pd_wire_msg in;
                if (!pd_wire_decode(piece, n, in) || in.kind != PD_WIRE_CALL) break;
                pd_wire_msg out;
                uint8_t out_data[PD_DATA_MAX];
                driver_call(d, conn, in, out, out_data);
                uint8_t buf[PD_WIRE_MAX];
                if (pd_wire_encode(out, buf) == 0) std::abort();  // a reply that cannot go out
                if (out.seq != in.seq || out.function != in.function) std::abort();
                break;
            }
            case 2:
                driver_route(d, piece, n);
                break;
            case 3:
                driver_drop_connection(d, conn);
                break;
        }
        if (d.handles.size() > HANDLES_MAX) std::abort();
        if (d.terminating) break;
    }
    return 0;
}
