/*
 * Keeps one record per station address, up to a fixed limit, until the reset. Both recording calls
 * go through find, which returns the existing record or appends a new one, and then update it in
 * place.
 */
#include "server/stations.h"

#include <cstring>

namespace {

std::vector<station_record> heard;
std::size_t last_hit = 0;  // a print job's frames come from one station in a row
uint64_t dropped = 0;

// The pointer leads into heard, so a later push_back may move the record: use it before the next
// find. Null means unknown and not added, or the list is full.
station_record* find(const uint8_t* a, bool add) {
    // The bound also covers an empty list, where last_hit is 0.
    if (last_hit < heard.size() && std::memcmp(heard[last_hit].address, a, 6) == 0)
        return &heard[last_hit];
    for (std::size_t i = 0; i < heard.size(); ++i) {
        if (std::memcmp(heard[i].address, a, 6) == 0) {
            last_hit = i;
            return &heard[i];
        }
    }
    if (!add) return nullptr;
    if (heard.size() >= STATIONS_MAX) {
        ++dropped;
        return nullptr;
    }
    station_record r;
    std::memcpy(r.address, a, 6);
    r.first_seen = r.last_seen = time(nullptr);
    heard.push_back(r);
    last_hit = heard.size() - 1;
    return &heard.back();
}

}  // namespace

void stations_heard(const uint8_t* address, bool query) {
    station_record* r = find(address, true);
    if (!r) return;
    r->last_seen = time(nullptr);
    if (query) ++r->queries;
}

void stations_printed(const uint8_t* address, uint64_t bytes) {
    station_record* r = find(address, true);
    if (!r) return;
    ++r->jobs;
    r->bytes += bytes;
}

const std::vector<station_record>& stations_list() {
    return heard;
}

uint64_t stations_dropped() {
    return dropped;
}

void stations_reset() {
    heard.clear();
    last_hit = 0;
    dropped = 0;
}
