// The removal sequence of lanhalt.
#include "halt/lanhalt.h"

#include <cstring>

#include "console/irq_line.h"
#include "net/pd.h"
#include "net/pd_helpers.h"
#include "net/pkt_buffer.h"
#include "pc/std_output.h"
#include "proto/station_address.h"

namespace {

constexpr uint16_t ADDRESS_LEN = 6;  // bytes
constexpr uint16_t LAST_IRQ_LINE = 15;
// Shown when driver_info fails before the removal.
constexpr const char* UNKNOWN_DRIVER = "unknown";

}  // namespace

int lanhalt_main(int argc, char** argv) {
    uint16_t irq_line = 0;
    uint8_t address_to_set[ADDRESS_LEN] = {};
    uint16_t handle = 0;

    if (!pd_find_driver()) {
        out_printf("No network driver to stop.");
        return 1;
    }
    pool_fill(&free_list);
    if (!pd_open(SERVICE_TYPE_WORD, pd_receiver, &handle)) {
        out_printf("Cannot make connection with server.\n");
        out_printf("Probably redirect is currently loaded.\n");
        out_printf("Unload with  'redirect off'");
        return LANHALT_NO_ACCESS;
    }
    if (argc > 1) irq_line = parse_irq_line(argv[1]);
    if (argc > 2 && !parse_station_tolerant(argv[2], address_to_set)) {
        out_printf("Bad decnet address.\n");
    }

    // The name lives in the driver, which is gone after terminate: keep a copy.
    char name[PD_DATA_MAX + 1];
    pd_info info{};
    if (driver_info(&info) == 0) {
        std::strncpy(name, info.driver_name, sizeof name - 1);
        name[sizeof name - 1] = '\0';
    } else {
        std::strcpy(name, UNKNOWN_DRIVER);
    }
    release_type(handle);
    if (address_to_set[0] != 0) {
        if (uint16_t err = set_address(address_to_set, ADDRESS_LEN)) {
            out_printf("Error : %s\n", pd_error_name(err));
        }
    }
    if (uint16_t err = terminate(handle)) {
        // The driver is still resident: saying it was removed would be false.
        out_printf("Error : %s\n", pd_error_name(err));
        return LANHALT_NOT_REMOVED;
    }
    if (irq_line >= 1 && irq_line <= LAST_IRQ_LINE) pic_unmask(irq_line);
    out_printf("Driver %s removed from core.", name);
    return 1;
}
