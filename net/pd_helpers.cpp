// The driver helper routines: opening the service's type, error texts, address text.
#include "net/pd_helpers.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "net/pd.h"
#include "net/pkt_buffer.h"
#include "pc/std_output.h"

namespace {

// Joins the driver calls into the steps a program needs and turns error codes, station addresses
// and counters into text. Opening a type asks driver_info first, since its class, type and number
// are what access_type is given. Helpers that accept a failure record clear it on entry and fill
// it through note_failure, so a record reused from an earlier error reads as empty after a
// success.
const char* const error_names[16] = {
    "success",      "bad_handle",     "no_class",    "no_type",      "no_number",  "bad_type",
    "no_multicast", "cant_terminate", "bad_mode",    "no_space",     "type_inuse", "bad_command",
    "cant_send",    "cant_set",       "bad_address", "no_interface",
};

constexpr std::size_t ADDRESS_BYTES = 6;
constexpr std::size_t ADDRESS_TEXT = 17;  // characters, without the zero byte

// Fills the caller's record, when it passed one, and hands the code on.
uint16_t note_failure(pd_failure* failure, const char* call, uint16_t code) {
    if (failure) *failure = pd_failure{call, code};
    return code;
}

char hex_digit(unsigned v) {
    return static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10);
}

// A digit by the loose rule: not checked, anything converts.
unsigned digit_value(char ch) {
    unsigned c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    // `7` gives 7; `F` has been lowered to `f` and gives 15. Nothing caps the result: `g` gives
    // 16.
    return c >= 'a' ? c - 'a' + 10 : c - '0';
}

}  // namespace

const char* pd_error_name(uint16_t code) {
    if (code < 16) return error_names[code];
    // Codes the programs do not know still get a distinct text, naming the number.
    static const auto unknown = [] {
        // Built once, on the first code above 15, and kept for the whole run, so the pointers
        // handed out stay valid. Entries 0 to 15 stay empty; the test above answers those codes
        // from error_names.
        std::array<std::array<char, 24>, 256> t{};
        for (unsigned c = 16; c < 256; ++c) std::snprintf(t[c].data(), t[c].size(), "error_%u", c);
        return t;
    }();
    if (code < 256) return unknown[code].data();
    return "error_unknown";
}

uint16_t pd_access_own_type(const uint8_t* type, uint16_t type_len, pd_receiver_fn receiver,
                            uint16_t* handle, pd_failure* failure) {
    if (failure) *failure = pd_failure{};
    pd_info info{};
    if (uint16_t err = driver_info(&info)) return note_failure(failure, "driver_info", err);
    // if_type is signed in the record; the cast hands the driver the same 16 bits back.
    if (uint16_t err = access_type(info.if_class, static_cast<uint16_t>(info.if_type),
                                   info.if_number, type, type_len, receiver, handle))
        return note_failure(failure, "access_type", err);
    return 0;
}

// The result is turned round here: pd_access_own_type gives 0 for success, this gives 1, and the
// code itself survives only in the printed line and in `failure`.
uint16_t pd_open(uint16_t type_word, pd_receiver_fn receiver, uint16_t* handle,
                 pd_failure* failure) {
    uint8_t type[2];
    // Copies the word in memory order, so on a little-endian machine 0x8680 becomes the bytes 0x80
    // 0x86.
    std::memcpy(type, &type_word, sizeof type);
    if (uint16_t err = pd_access_own_type(type, sizeof type, receiver, handle, failure)) {
        out_printf("Error : %s\n", pd_error_name(err));
        return 0;
    }
    return 1;
}

uint16_t addr_to_text(const uint8_t* address, char* text) {
    for (std::size_t i = 0; i < ADDRESS_BYTES; ++i) {
        // Byte i has its digits at 3i and 3i + 1 and its separator just before them. The last
        // byte, i = 5, fills 15 and 16, which leaves 17 for the terminator.
        if (i > 0) text[3 * i - 1] = ':';
        text[3 * i] = hex_digit(address[i] >> 4);
        text[3 * i + 1] = hex_digit(address[i] & 0x0F);
    }
    text[ADDRESS_TEXT] = '\0';
    return 1;
}

// Bytes are stored as they are parsed, so a 0 result can leave the first part of `address`
// overwritten. Whatever follows the sixth pair is not looked at.
uint16_t text_to_addr(const char* text, uint8_t* address) {
    // Each position is checked for the end of the text before it is read, so a short
    // text never leads past its terminator.
    for (std::size_t i = 0; i < ADDRESS_BYTES; ++i) {
        if (i > 0) {
            char sep = text[3 * i - 1];
            if (sep != ':' && sep != '-') return 0;  // also the terminator
        }
        char hi = text[3 * i];
        if (hi == '\0') return 0;
        char lo = text[3 * i + 1];
        if (lo == '\0') return 0;
        address[i] = static_cast<uint8_t>(digit_value(hi) * 16 + digit_value(lo));
    }
    return 1;
}

uint16_t print_addr(const uint8_t* address) {
    char text[ADDRESS_TEXT + 1];
    addr_to_text(address, text);
    // Written by length, so the terminating zero byte stays out of the output.
    out_write(text, ADDRESS_TEXT);
    return 1;
}

char* str_upper(char* s) {
    for (char* p = s; *p; ++p) {
        // Only a to z change, in place; other bytes stay as they are, whatever the locale.
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    }
    return s;
}

void print_driver_info(pd_failure* failure) {
    if (failure) *failure = pd_failure{};
    pd_info info{};
    if (uint16_t err = driver_info(&info)) {
        out_printf("Error : %s\n", pd_error_name(note_failure(failure, "driver_info", err)));
        return;
    }
    out_printf("Driver info\n");
    out_printf("-----------\n\n");
    out_printf("  version : %d\n", info.version);
    out_printf("  class   : %d\n", info.if_class);
    out_printf("  type    : %d\n", info.if_type);
    out_printf("  number  : %d\n", info.if_number);
    out_printf("  name    : %s\n", info.driver_name);
    out_printf("  bas/ext : %d\n\n", info.functionality);
}

uint16_t print_own_address(uint16_t handle, pd_failure* failure) {
    if (failure) *failure = pd_failure{};
    // Zeroed so that an address shorter than six bytes prints with 00 in the remaining places; of
    // a longer one only the first six bytes are shown.
    uint8_t buffer[10] = {};
    uint16_t length = sizeof buffer;
    if (uint16_t err = get_address(handle, buffer, &length)) {
        out_printf("Getaddress error : %s\n",
                   pd_error_name(note_failure(failure, "get_address", err)));
        return 0;
    }
    return print_addr(buffer);
}

void print_statistics(uint16_t handle, pd_failure* failure) {
    if (failure) *failure = pd_failure{};
    pd_statistics s{};
    if (uint16_t err = get_statistics(handle, &s)) {
        out_printf("Get statistics error : %s\n",
                   pd_error_name(note_failure(failure, "get_statistics", err)));
        return;
    }
    // Both counts are 32 bits wide, so the sum wraps past 4294967295.
    uint32_t dropped = s.packets_dropped + frames_refused.load();
    out_printf("Network statistics\n");
    out_printf("------------------\n\n");
    // %lu expects an unsigned long, which can be wider than uint32_t; without the casts the
    // argument types would not match the format.
    out_printf("packets_in   : %lu\n", static_cast<unsigned long>(s.packets_in));
    out_printf("packets_out  : %lu\n", static_cast<unsigned long>(s.packets_out));
    out_printf("bytes_in     : %lu\n", static_cast<unsigned long>(s.bytes_in));
    out_printf("bytes_out    : %lu\n", static_cast<unsigned long>(s.bytes_out));
    out_printf("errors_in    : %lu\n", static_cast<unsigned long>(s.errors_in));
    out_printf("errors_out   : %lu\n", static_cast<unsigned long>(s.errors_out));
    out_printf("dropped pkts : %lu\n", static_cast<unsigned long>(dropped));
}
