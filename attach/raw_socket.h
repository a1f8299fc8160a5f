// The raw packet socket on a real Ethernet interface (needs CAP_NET_RAW).
#pragma once

#include <memory>
#include <string>

#include "attach/attachment.h"

// A raw packet socket bound to interface `ifname`.
std::unique_ptr<attachment> open_interface(const std::string& ifname, std::string& err);

// The MTU of interface `ifname`: the bytes a frame carries after the Ethernet header.
bool interface_mtu(const std::string& ifname, int& mtu, std::string& err);
