// Helpers on top of the driver binding: open the service's frame type, name the
// driver's error codes, station addresses to text and back, and the diagnostic
// printers. Results: 1 success, 0 failure. All output goes to the standard output
// stream (pc/std_output.h), so in `server` it lands on the console at the cursor.
//
// A helper whose driver call fails prints its error line and, when the caller passes a
// `pd_failure`, also hands over which call failed and the driver's code, so that the
// caller decides by the value and never by the text.
#pragma once

#include <cstdint>

#include "platform/pd_transport.h"

inline constexpr uint16_t SERVICE_TYPE_WORD = 0x8680;  // bytes 0x80 0x86 in memory

// The text of a driver error code; codes above 15 get a text of their own.
const char* pd_error_name(uint16_t code);

// The driver call that failed and its error code; {nullptr, 0} while none has.
struct pd_failure {
    const char* call = nullptr;  // "driver_info", "access_type", "get_address", ...
    uint16_t code = 0;
};

// access_type for `type` with the class, type and number driver_info gives: 0 with
// `handle` set, or the driver's code. Prints nothing.
uint16_t pd_access_own_type(const uint8_t* type, uint16_t type_len, pd_receiver_fn receiver,
                            uint16_t* handle, pd_failure* failure = nullptr);
uint16_t pd_open(uint16_t type_word, pd_receiver_fn receiver, uint16_t* handle,
                 pd_failure* failure = nullptr);
uint16_t addr_to_text(const uint8_t* address, char* text);  // text: 18 bytes
uint16_t text_to_addr(const char* text, uint8_t* address);
uint16_t print_addr(const uint8_t* address);
char* str_upper(char* s);

void print_driver_info(pd_failure* failure = nullptr);
uint16_t print_own_address(uint16_t handle, pd_failure* failure = nullptr);
// "dropped pkts" counts the frames the driver dropped and those our receiver refused
// (net/pkt_buffer.h): on the PC the driver counted a refusal itself, here the receiver
// runs in this program, out of the driver's sight.
void print_statistics(uint16_t handle, pd_failure* failure = nullptr);
