// Which attachment a program's command line names, read by one parser for `pktdrv` and
// `lanctl` alike: the medium and where it is, the station's address, the capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/station_address.h"

enum class attach_kind { segment, interface, stream, vde, vector };

// The driver makes a segment that is missing and serves the stream hub (`pktdrv`); a
// station joins what is there, or goes through the driver at a vector (`lanctl`).
enum class attach_role { driver, station };

struct attachment_config {
    attach_kind kind = attach_kind::segment;
    // The segment's name, the interface, the hub's socket or the switch's directory.
    std::string where = "default";
    uint8_t vector = 0;  // kind vector: the driver to go through
    std::optional<station_addr> address;
    std::string group;          // of the hub's socket file; empty: only this user
    std::string capture;        // pcap file of the frames sent and received; empty: none
    uint64_t capture_size = 0;  // bytes of one capture file before it rotates; 0: no limit
    bool chosen = false;        // an option named the medium already
};

// Whether `name` (such as "--vde") is an option of the attachment for `role`; every one
// takes a value.
bool attachment_option(attach_role role, const std::string& name);
// Reads one such option into `config`. False with `err` on a bad value or a second medium.
bool read_attachment_option(attach_role role, const std::string& name, const std::string& value,
                            attachment_config& config, std::string& err);
// After the last option: false with `err` when options that belong together are apart.
bool check_attachment_config(const attachment_config& config, std::string& err);

// "0x60" to "0x7F", as the vectors' sockets are named.
bool parse_vector(const std::string& text, uint8_t& vector);

// The medium as the programs' lines name it: "segment lab", "interface eth1", ...
std::string attachment_text(const attachment_config& config);
