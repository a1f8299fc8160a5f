/*
 * Routes callers through one borrowed pointer, so an installed transport must outlive its use.
 */
#include "platform/pd_transport.h"

#include "platform/pd_socket.h"

namespace {
pd_transport* installed = nullptr;
}

pd_transport& pd_get_transport() {
    return installed ? *installed : pd_system_transport();
}

void pd_set_transport(pd_transport* t) {
    installed = t;
}
