// The interface's MTU against the protocol's frames: a tunnel (VXLAN's default is 1450)
// carries the short frames and silently drops the long ones, so the driver says so at
// start-up.
#pragma once

#include <string>

// The warning for interface `ifname` with MTU `mtu`, empty when its frames fit.
std::string mtu_warning(const std::string& ifname, int mtu);
