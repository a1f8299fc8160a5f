// When the driver at the chosen vector goes away, every handle there goes with it. These
// tell a program so and register its type again once a driver answers at that vector.
#pragma once

#include <cstdint>

#include "platform/pd_transport.h"

// pd_register_again's answer while no driver answers yet (or it is not yet time to look).
inline constexpr uint16_t PD_NOT_YET = 0xFFFF;

// Whether the driver at pd_vector() went away while we held handles there, and no type
// has been registered there since.
bool pd_driver_lost();

// Looks for a driver at pd_vector() (when the driver directory changed, or now and then)
// and registers `type` there: 0 with `handle` and the station's `address` (6 bytes) set,
// PD_NOT_YET, or the driver's error code.
uint16_t pd_register_again(const uint8_t* type, uint16_t type_len, pd_receiver_fn receiver,
                           uint16_t* handle, uint8_t* address);
