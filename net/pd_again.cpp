// Registering again at the same vector, through the binding's own calls.
#include "net/pd_again.h"

#include <cstring>

#include "net/pd.h"
#include "net/pd_helpers.h"

// Asks the transport whether the driver at the chosen vector went away and, once one answers
// there, opens the type and reads the station address; the caller's handle and address are set
// only after both calls succeed.
bool pd_driver_lost() {
    return pd_get_transport().driver_lost(pd_vector());
}

uint16_t pd_register_again(const uint8_t* type, uint16_t type_len, pd_receiver_fn receiver,
                           uint16_t* handle, uint8_t* address) {
    pd_transport& t = pd_get_transport();
    uint8_t v = pd_vector();
    if (!t.worth_a_look(v)) return PD_NOT_YET;
    if (!pd_driver_at(v)) return PD_NOT_YET;
    uint16_t h = 0;
    if (uint16_t err = pd_access_own_type(type, type_len, receiver, &h)) return err;
    uint8_t a[6];
    uint16_t len = sizeof a;
    if (uint16_t err = get_address(h, a, &len)) {
        // The caller never learns of `h` on this path, so nobody else could release the type.
        release_type(h);
        return err;
    }
    *handle = h;
    std::memcpy(address, a, sizeof a);
    return 0;
}
