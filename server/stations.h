// Every station heard since start, with the account a site asks for: when it was first
// and last heard, its queries, the jobs and bytes printed for it. At most STATIONS_MAX
// are kept (addresses come from frames, which anyone can forge); later ones are counted
// in `stations_dropped` only.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

inline constexpr std::size_t STATIONS_MAX = 1024;

struct station_record {
    uint8_t address[6] = {};
    time_t first_seen = 0;
    time_t last_seen = 0;
    uint64_t queries = 0;
    uint64_t jobs = 0;   // printed
    uint64_t bytes = 0;  // printed
};

void stations_heard(const uint8_t* address, bool query);
void stations_printed(const uint8_t* address, uint64_t bytes);
const std::vector<station_record>& stations_list();
uint64_t stations_dropped();
void stations_reset();
