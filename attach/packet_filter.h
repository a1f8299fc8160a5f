// Classic BPF programs for the sockets that the driver hands to programs.
//
// station_filter takes a frame only when the kernel marks it for this station
// (PACKET_HOST: our own address, whatever it is now), broadcast or multicast (the group
// addresses the driver accepts), and when its bytes from offset 12 equal `type`. So a
// frame of another type, for another station or sent by us never reaches the socket.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::vector<sock_filter> station_filter(const uint8_t* type, std::size_t type_len);

// Only frames whose bytes 12 and 13 are `type`: for a datagram socket of the virtual
// segment, where the sender has chosen the station already.
std::vector<sock_filter> type_filter(const uint8_t type[2]);

// A neighbour's frames: outgoing ones (another program of this host sent them, an
// emulator's pcap say) for `me` or a group whose source is not `me`. The kernel never
// loops a socket's own sends back to it; the source rule keeps out this station's frames
// sent through other sockets of this host.
std::vector<sock_filter> neighbour_filter(const uint8_t me[6]);
// Every frame that is not outgoing, and a neighbour's.
std::vector<sock_filter> everything_but_own_filter(const uint8_t me[6]);

// Takes nothing: for a socket that only sends.
std::vector<sock_filter> nothing_filter();

// Attaches `prog` to `fd` and, when `lock`, locks it (SO_LOCK_FILTER) so that the holder
// of the socket can neither detach nor replace it. False with `err` set on failure.
bool attach_filter(int fd, const std::vector<sock_filter>& prog, bool lock, std::string& err);
