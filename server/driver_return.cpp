// Noticing the driver's end (the transport sees its connection close) and the new
// registration. While no driver answers the loop sleeps as before: the transport watches
// the driver directory, and a look costs a connect now and then.
#include "server/driver_return.h"

#include <unistd.h>

#include <cstdio>

#include "console/conio.h"
#include "net/pd.h"
#include "net/pd_again.h"
#include "net/pd_helpers.h"
#include "net/pkt_buffer.h"
#include "pc/std_output.h"
#include "platform/service_log.h"
#include "platform/terminal.h"
#include "proto/frame.h"
#include "server/message_line.h"
#include "server/shared_state.h"
#include "server/status_screen.h"

namespace {

bool lost = false;
uint16_t last_refusal = 0;

// On the message line, and so on standard error: the headless server's message line
// goes there already; a full-screen one says it there too unless that is the terminal.
void tell(const char* text, const uint8_t* address = nullptr) {
    message_line_begin();
    message_line_put("%s", text);
    if (address) message_line_addr(address);
    message_line_put("          ");
    message_line_done();
    if (terminal_active() && !terminal_on_stderr()) {
        char a[18] = "";
        if (address) addr_to_text(address, a);
        log_printf(LOG_PRIORITY_WARNING, "server: %s%s", text, a);
    }
}

}  // namespace

void driver_return_pass() {
    if (!lost) {
        if (!pd_driver_lost()) return;
        lost = true;
        last_refusal = 0;
        char text[64];
        std::snprintf(text, sizeof text, "Packet driver at 0x%02X gone, waiting.", pd_vector());
        tell(text);
        return;
    }
    uint16_t handle = 0;
    uint16_t r = pd_register_again(FRAME_TYPE_BYTES, sizeof FRAME_TYPE_BYTES, pd_receiver, &handle,
                                   station_address);
    if (r == PD_NOT_YET) return;
    if (r != 0) {
        if (r != last_refusal) {
            char text[64];
            std::snprintf(text, sizeof text, "Packet driver refused: %s.", pd_error_name(r));
            tell(text);
        }
        last_refusal = r;
        return;
    }
    lost = false;
    driver_handle = handle;
    show_new_handle(driver_handle);
    show_station_address(station_address);
    char text[64];
    std::snprintf(text, sizeof text, "Packet driver back, handle %d, ", driver_handle);
    tell(text, station_address);
}

void driver_return_reset() {
    lost = false;
    last_refusal = 0;
}
