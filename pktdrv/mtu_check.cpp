/*
 * Builds the start-up warning for an interface whose MTU is below the payload of the longest
 * protocol frame.
 */
#include "pktdrv/mtu_check.h"

#include "proto/frame.h"

namespace {
// What the longest frame carries after the Ethernet header.
constexpr int PAYLOAD_MAX = int(FRAME_MAX - OFF_CMD);  // 1500 bytes
}  // namespace

std::string mtu_warning(const std::string& ifname, int mtu) {
    // An MTU of exactly 1500 passes; 1450 gives a warning that names 1500 as the value to set.
    if (mtu >= PAYLOAD_MAX) return {};
    std::string need = std::to_string(PAYLOAD_MAX);
    return "interface " + ifname + " has MTU " + std::to_string(mtu) + ": frames of up to " + need +
           " bytes (full print frames, screen copies) will not pass; raise it with ip link set " +
           ifname + " mtu " + need +
           " (on a tunnel, first raise the underlay's MTU by the tunnel's overhead, 50 bytes "
           "for VXLAN)";
}
