// The rules of the virtual segment that need no socket: which names a segment may have,
// which files of its directory are stations, and the address a station gets by default.
#pragma once

#include <string>

#include "attach/attachment.h"

// Letters, digits, '.', '_' and '-', 1 to 64 of them, not beginning with '.'.
bool segment_name_ok(const std::string& name);

// A name as an error message may show it: bytes outside printable ASCII as \xNN, so a
// control byte never reaches the terminal.
std::string segment_name_shown(const std::string& name);

// True when `name` is a station's socket name (the address as station_text writes it),
// with the address in `a`.
bool station_file_name(const char* name, station_addr& a);

// A locally administered unicast address derived from `seed`; probe 1, 2, ... give
// further candidates when one is taken.
station_addr derived_address(const std::string& seed, int probe);
// The same with this host's name after `seed`: a station that stays the same across
// runs on this machine and differs from one machine to the next.
station_addr host_derived_address(const std::string& seed, int probe);
