// What a program accepts from the driver: a driver of the input's making on the vector's
// socket sends a greeting, replies and frames, while the program finds the driver, opens
// its type, reads its address and information, sends and releases, through the real
// socket transport and the receiver. Each reply may be fitted to the call it answers
// (kind, function, seq and length made right), so that what lies behind the checks of
// the reply's header is reached too.
//
//   scripts/fuzz.sh pd_socket_fuzz
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/pd.h"
#include "net/pd_helpers.h"
#include "net/pkt_buffer.h"
#include "pc/heap.h"
#include "platform/pd_socket.h"
#include "proto/frame.h"
#include "proto/pd_wire.h"

namespace {

constexpr int CALL_WAIT_MS = 20;  // the made-up driver's wait for the next call
constexpr std::size_t PIECES_MAX = 12;
constexpr std::size_t POOL = 8;

char driver_dir_name[] = "/tmp/pd_socket_fuzz-XXXXXX";
std::string socket_path;

struct piece {
    bool fit;
    std::vector<uint8_t> bytes;
};

// The driver: accepts one program, sends the greeting, then answers each call with the
// next piece (or sends it unasked when no call comes), and hangs up after the last.
void made_up_driver(int listener, std::vector<piece> pieces) {
    pollfd p{listener, POLLIN, 0};
    int conn = poll(&p, 1, 1000) > 0 ? accept(listener, nullptr, nullptr) : -1;
    close(listener);  // later connects are refused at once, not left waiting
    unlink(socket_path.c_str());
    if (conn < 0) return;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::vector<uint8_t> out = pieces[i].bytes;
        if (i > 0) {
            uint8_t call[PD_WIRE_MAX];
            pollfd c{conn, POLLIN, 0};
            ssize_t n = poll(&c, 1, CALL_WAIT_MS) > 0 ? recv(conn, call, sizeof call, 0) : 0;
            if (n < 0) break;
            if (pieces[i].fit && n >= static_cast<ssize_t>(PD_WIRE_HEADER)) {
                out.resize(std::max(out.size(), PD_WIRE_HEADER));
                if (out.size() > PD_WIRE_MAX) out.resize(PD_WIRE_MAX);
                out[0] = PD_WIRE_REPLY;
                out[1] = call[1];
                out[2] &= 1;
                out[3] = 0;
                std::memcpy(out.data() + 4, call + 4, 4);
                pd_put16(out.data() + 16, uint16_t(out.size() - PD_WIRE_HEADER));
            }
        }
        if (send(conn, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    close(conn);
}

// What the receiver queued goes back to the pool.
void drain() {
    pkt_buffer* b;
    while (queue_get(&receive_queue, &b)) queue_put(&free_list, &b);
    spare_state.store(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(driver_dir_name)) std::abort();
    std::atexit([] { rmdir(driver_dir_name); });
    setenv("PKTDRV_DIR", driver_dir_name, 1);
    socket_path = std::string(driver_dir_name) + "/0x60";
    heap_init(POOL, sizeof(pkt_buffer));
    pool_fill(&free_list);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Pieces: a 16-bit length with the fit flag in its top bit, then the bytes.
    std::vector<piece> pieces;
    for (std::size_t at = 0; at + 2 <= size && pieces.size() < PIECES_MAX;) {
        std::size_t word = data[at] | std::size_t(data[at + 1]) << 8;
        at += 2;
        std::size_t n = std::min<std::size_t>(word & 0x7FFF, std::min(size - at, PD_WIRE_MAX));
        pieces.push_back({(word & 0x8000) != 0, std::vector<uint8_t>(data + at, data + at + n)});
        at += n;
    }
    if (pieces.empty() || pieces[0].bytes.empty()) return 0;

    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, socket_path.c_str(), socket_path.size() + 1);
    unlink(socket_path.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listener, 1) != 0)
        std::abort();
    std::thread driver(made_up_driver, listener, std::move(pieces));

    if (pd_find_driver()) {
        pd_info info;
        driver_info(&info);
        uint16_t handle = 0;
        if (pd_open(SERVICE_TYPE_WORD, pd_receiver, &handle)) {
            uint8_t address[16];
            uint16_t len = sizeof address;
            get_address(handle, address, &len);
            pd_statistics stats;
            get_statistics(handle, &stats);
            uint8_t frame[FRAME_MIN] = {};
            send_pkt(frame, sizeof frame);
            release_type(handle);
        }
    }
    driver.join();
    pd_system_transport().hang_up();
    drain();
    return 0;
}
