// A packet driver for tests, behind the transport that pd_call uses.
//
// Constructing a fake_driver installs it with pd_set_transport; destroying it returns to
// the system's transport. By default one driver answers at vector 0x60 with a greeting
// that carries "PKT DRVR" at bytes 3..10; `vectors` says which vectors answer and with
// what. The driver keeps the frame types registered with access_type, so a type that
// is already held (also one given to hold_type) is refused with type_inuse, as a real
// driver does for a second program. terminate takes any handle this driver gave out,
// released or not, and removes the driver: no vector answers afterwards.
//
// Configure before the calls: the driver_info values, `station` (what get_address
// answers; set_address changes it), `stats`, and `fail(function, code)` to make one
// function fail with carry set and `code` in DH. Read afterwards: `calls` (every call
// in order), `sent` (the frames of send_pkt), `released`, `terminated`,
// `addresses_set`, `type_bytes`.
//
// inject(frame, length) delivers a frame as the driver's receive path does: receiver
// call 1 (AX 0, BX handle, CX length) for a frame area, the copy, then call 2 (AX 1,
// DS:SI the area). It may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/pd.h"
#include "platform/pd_transport.h"

struct fake_call {
    uint8_t vector;
    uint8_t function;  // AH
    pd_regs regs;
    std::vector<uint8_t> data;  // the memory the call pointed the driver at
};

class fake_driver final : public pd_transport {
  public:
    fake_driver();
    ~fake_driver() override;
    fake_driver(const fake_driver&) = delete;
    fake_driver& operator=(const fake_driver&) = delete;

    // The greeting that each answering vector gives; one driver at 0x60 by default.
    std::map<uint8_t, std::vector<uint8_t>> vectors;
    static std::vector<uint8_t> driver_greeting();  // "PKT DRVR" at bytes 3..10

    // driver_info
    int16_t version = 11;
    uint8_t if_class = 1;  // DIX Ethernet
    int16_t if_type = 0xFFFF;
    uint8_t if_number = 0;
    std::string name = "fakedrv";
    uint8_t functionality = 1;

    std::array<uint8_t, 6> station = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    pd_statistics stats{};
    uint16_t next_handle = 1;  // handles are given out counting up from here

    // Makes `function` (AH) fail with carry set and DH = code until cleared (code 0
    // with `carry` true gives a carry without a code), after `successes` more calls of
    // it have been answered normally.
    void fail(uint8_t function, uint8_t code, bool carry = true, int successes = 0);
    void clear_failures();
    // Another program holds `type` (two bytes in wire order).
    void hold_type(const uint8_t type[2]);

    // Delivers one received frame to the receiver of the latest open handle. True when
    // the receiver gave a frame area (and the copy and call 2 were made).
    bool inject(const uint8_t* frame, uint16_t length);
    bool has_receiver() const;

    // Records.
    std::vector<fake_call> calls;
    std::vector<std::vector<uint8_t>> sent;  // frames of send_pkt, each `length` bytes
    std::vector<uint8_t> type_bytes;         // of the latest successful access_type
    std::vector<uint16_t> released;
    std::vector<uint16_t> terminated;
    std::vector<std::vector<uint8_t>> addresses_set;
    std::vector<uint8_t> peeked;  // vectors peek_vector was asked about, in order
    int count(uint8_t function) const;

    bool peek_vector(uint8_t vector, uint8_t greeting[16]) override;
    void call(uint8_t vector, const pd_call_in& in, pd_call_out& out) override;

  private:
    struct open_handle {
        std::vector<uint8_t> type;
        pd_receiver_fn receiver;
    };
    mutable std::mutex m_;
    struct failure {
        bool carry;
        uint8_t code;
        int successes;  // calls still answered normally
    };
    std::map<uint8_t, failure> failures_;
    std::map<uint16_t, open_handle> handles_;
    std::set<uint16_t> issued_;  // every handle ever given out
    std::vector<std::vector<uint8_t>> held_elsewhere_;
    uint16_t latest_handle_ = 0;
};
