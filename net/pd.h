// The packet driver binding.
//
// One operation per driver function that the programs use. Each loads the registers
// that the packet driver interface prescribes, issues the call through pd_call and
// returns 0 on success or the driver's error code (1..255); out-values are written only
// on success. pd_find_driver chooses the vector; nothing else is remembered.
//
// Error codes: 1 bad_handle, 2 no_class, 3 no_type, 4 no_number, 5 bad_type,
// 6 no_multicast, 7 cant_terminate, 8 bad_mode, 9 no_space, 10 type_inuse,
// 11 bad_command, 12 cant_send, 13 cant_set, 14 bad_address, 15 no_interface.
#pragma once

#include <cstdint>

#include "platform/pd_transport.h"
#include "proto/pd_calls.h"

struct pd_info {
    int16_t version;
    uint8_t if_class;
    int16_t if_type;
    uint8_t if_number;
    const char* driver_name;  // valid until the next driver_info
    uint8_t functionality;
};

struct pd_statistics {
    uint32_t packets_in, packets_out, bytes_in, bytes_out, errors_in, errors_out, packets_dropped;
};

// The vector pd_call issues calls at: 0x60 until pd_find_driver sets it.
uint8_t pd_vector();
// Issues one driver function at the chosen vector; 0 or the error code from DH.
uint16_t pd_call(const pd_call_in& in, pd_call_out& out);

uint16_t pd_find_driver();  // 1 found, 0 not
// Whether a packet driver answers at `vector`: "PKT DRVR" 3 bytes into its entry.
bool pd_driver_at(uint8_t vector);
uint16_t driver_info(pd_info* info);
uint16_t access_type(uint16_t if_class, uint16_t if_type, uint16_t if_number, const uint8_t* type,
                     uint16_t type_len, pd_receiver_fn receiver, uint16_t* handle);
uint16_t release_type(uint16_t handle);
uint16_t send_pkt(const uint8_t* frame, uint16_t length);
uint16_t terminate(uint16_t handle);
uint16_t get_address(uint16_t handle, uint8_t* buffer, uint16_t* length);
uint16_t reset_interface(uint16_t handle);
uint16_t get_statistics(uint16_t handle, pd_statistics* stats);
uint16_t set_address(const uint8_t* address, uint16_t length);
