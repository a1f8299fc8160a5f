// How a program reaches the resident packet driver.
//
// On DOS the driver sat behind a software interrupt in 0x60..0x7F. Here each vector is
// a UNIX socket in the driver directory, served by `pktdrv`; a transport carries one
// driver function there with the registers that the packet driver interface loads and
// brings back the carry flag, DH and the out-registers. The binding in net/ builds the
// registers and knows nothing of sockets; tests install a fake transport.
//
// Frames: after a successful access_type the transport delivers the frames of that
// handle in the main thread while it waits (sleep_wait), calling the registered receiver
// exactly as a driver would: first (AX 0, BX handle, CX length) for a frame area, then,
// after copying the frame into it, (AX 1, BX handle, CX length, DS:SI the area). The
// receiver's first call may answer nullptr, and the frame is dropped and counted.
#pragma once

#include <cstdint>

#include "proto/pd_calls.h"

// The receiver upcall. Call 1 returns the frame area for `length` bytes, or nullptr to
// refuse; call 2 gets that area back in `ds_si`, filled, and its result is unused.
using pd_receiver_fn = uint8_t* (*)(uint16_t ax, uint16_t bx, uint16_t cx, uint8_t* ds_si);

// One call as the registers load it. `data` is the memory the call points the driver
// at (DS:SI or ES:DI): the type bytes of access_type, the frame of send_pkt, the new
// address of set_address. `receiver` is ES:DI of access_type.
struct pd_call_in {
    pd_regs regs;
    const uint8_t* data = nullptr;
    uint16_t data_len = 0;
    pd_receiver_fn receiver = nullptr;
};

// The answer. `data` holds what the driver gave back through memory: the driver's
// name (with its zero byte) for driver_info, the address for get_address, the 28
// statistics bytes for get_statistics.
struct pd_call_out {
    bool carry = false;  // set: failed, error code in DH (regs.dx >> 8)
    pd_regs regs;
    uint8_t data[PD_DATA_MAX];
    uint16_t data_len = 0;
};

class pd_transport {
  public:
    virtual ~pd_transport() = default;
    // What stands at the vector: up to 16 bytes of its handler's greeting, or false when
    // no driver answers there.
    virtual bool peek_vector(uint8_t vector, uint8_t greeting[16]) = 0;
    // Issues one driver function at `vector`. A driver that cannot be reached answers
    // carry set with a code of its own choosing.
    virtual void call(uint8_t vector, const pd_call_in& in, pd_call_out& out) = 0;
    // Ends every connection to the driver: it then releases all our handles itself, and
    // no frame reaches a receiver after this returns. For a stop whose release failed.
    virtual void hang_up() {}
    // Whether the driver at `vector` went away while we held handles there, and no
    // access_type has succeeded there since: its handles are gone.
    virtual bool driver_lost(uint8_t vector) {
        (void)vector;
        return false;
    }
    // While a driver is lost: whether to look for one at `vector` now (the driver
    // directory changed, or some time passed since the last look).
    virtual bool worth_a_look(uint8_t vector) {
        (void)vector;
        return true;
    }
};

// The transport that pd_call uses: the one installed last, else the system's.
pd_transport& pd_get_transport();
// Installs `t` for all further calls; nullptr returns to the system's transport.
void pd_set_transport(pd_transport* t);
