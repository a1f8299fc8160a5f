// The packet driver binding: one operation per driver function, over pd_call.
#include "net/pd.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t FIRST_VECTOR = 0x60;
constexpr uint8_t LAST_VECTOR = 0x7F;
// A carry without a code in DH is still a failure; callers must never see 0.
constexpr uint16_t CODELESS_FAILURE = 255;

uint8_t vector = FIRST_VECTOR;

// driver_name points here; the driver's memory is not ours to keep pointing at.
char name_storage[PD_DATA_MAX + 1];

constexpr uint16_t ah(uint8_t function) {
    return static_cast<uint16_t>(function << 8);
}

}  // namespace

uint8_t pd_vector() {
    return vector;
}

uint16_t pd_call(const pd_call_in& in, pd_call_out& out) {
    pd_get_transport().call(vector, in, out);
    if (!out.carry) return 0;
    uint16_t dh = out.regs.dx >> 8;
    return dh ? dh : CODELESS_FAILURE;
}

bool pd_driver_at(uint8_t v) {
    static const char signature[] = "PKT DRVR";
    uint8_t greeting[16] = {};
    return pd_get_transport().peek_vector(v, greeting) &&
           std::memcmp(greeting + 3, signature, 8) == 0;
}

uint16_t pd_find_driver() {
    for (unsigned v = FIRST_VECTOR; v <= LAST_VECTOR; ++v) {
        if (pd_driver_at(static_cast<uint8_t>(v))) {
            vector = static_cast<uint8_t>(v);
            return 1;
        }
    }
    return 0;
}

uint16_t driver_info(pd_info* info) {
    pd_call_in in;
    in.regs.ax = 0x01FF;
    pd_call_out out{};
    if (uint16_t err = pd_call(in, out)) return err;
    std::size_t n = std::min<std::size_t>(out.data_len, PD_DATA_MAX);
    std::memcpy(name_storage, out.data, n);
    name_storage[n] = '\0';
    info->version = static_cast<int16_t>(out.regs.bx);
    info->if_class = static_cast<uint8_t>(out.regs.cx >> 8);
    info->if_type = static_cast<int16_t>(out.regs.dx);
    info->if_number = static_cast<uint8_t>(out.regs.cx & 0xFF);
    info->driver_name = name_storage;
    info->functionality = static_cast<uint8_t>(out.regs.ax & 0xFF);
    return 0;
}

uint16_t access_type(uint16_t if_class, uint16_t if_type, uint16_t if_number, const uint8_t* type,
                     uint16_t type_len, pd_receiver_fn receiver, uint16_t* handle) {
    pd_call_in in;
    in.regs.ax = ah(PD_ACCESS_TYPE) | (if_class & 0xFF);
    in.regs.bx = if_type;
    in.regs.dx = if_number & 0xFF;
    in.regs.cx = type_len;
    in.data = type;
    in.data_len = type_len;
    in.receiver = receiver;
    pd_call_out out{};
    if (uint16_t err = pd_call(in, out)) return err;
    *handle = out.regs.ax;
    return 0;
}

namespace {

// The functions that take only a handle and give back nothing.
uint16_t handle_call(uint8_t function, uint16_t handle) {
    pd_call_in in;
    in.regs.ax = ah(function);
    in.regs.bx = handle;
    pd_call_out out{};
    return pd_call(in, out);
}

}  // namespace

uint16_t release_type(uint16_t handle) {
    return handle_call(PD_RELEASE_TYPE, handle);
}

uint16_t send_pkt(const uint8_t* frame, uint16_t length) {
    pd_call_in in;
    in.regs.ax = ah(PD_SEND_PKT);
    in.regs.cx = length;
    in.data = frame;
    in.data_len = length;
    // Not `out{}`: a send answers in its registers, and zeroing the unread data block
    // cost a 1.5 KB memset per frame sent.
    pd_call_out out;
    return pd_call(in, out);
}

uint16_t terminate(uint16_t handle) {
    return handle_call(PD_TERMINATE, handle);
}

uint16_t get_address(uint16_t handle, uint8_t* buffer, uint16_t* length) {
    pd_call_in in;
    in.regs.ax = ah(PD_GET_ADDRESS);
    in.regs.bx = handle;
    in.regs.cx = *length;
    pd_call_out out{};
    if (uint16_t err = pd_call(in, out)) return err;
    // The driver may write only as much as the buffer holds.
    std::size_t n = std::min<std::size_t>({out.regs.cx, out.data_len, *length});
    std::memcpy(buffer, out.data, n);
    *length = out.regs.cx;
    return 0;
}

uint16_t reset_interface(uint16_t handle) {
    return handle_call(PD_RESET_INTERFACE, handle);
}

uint16_t get_statistics(uint16_t handle, pd_statistics* stats) {
    static_assert(sizeof(pd_statistics) == 28);
    pd_call_in in;
    in.regs.ax = ah(PD_GET_STATISTICS);
    in.regs.bx = handle;
    pd_call_out out{};
    if (uint16_t err = pd_call(in, out)) return err;
    std::memcpy(stats, out.data, sizeof *stats);
    return 0;
}

uint16_t set_address(const uint8_t* address, uint16_t length) {
    pd_call_in in;
    in.regs.ax = ah(PD_SET_ADDRESS);
    in.regs.cx = length;
    in.data = address;
    in.data_len = length;
    pd_call_out out{};
    return pd_call(in, out);
}
