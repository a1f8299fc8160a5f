/*
 * Keeps the last rendered text beside the record it came from and renders again only when the two
 * differ. Lists look each record up by key, refresh the stale pieces, then join pointers to the
 * stored texts.
 */
#include "web/documents.h"

#include "web/json.h"

namespace {

// Pieces kept beyond this many are of jobs and stations no list shows any more.
constexpr std::size_t PIECES_MAX = 4096;

uint64_t job_key(const web_job& j) { return j.id; }
std::string station_key(const web_station& s) { return s.station.address; }

}  // namespace

const std::string& web_documents::status(const web_status& s) {
    if (!has_status_ || !(s == status_record_)) {
        status_text_ = status_json(s);
        status_record_ = s;
        has_status_ = true;
    }
    return status_text_;
}

template <typename K, typename R>
std::vector<const std::string*> web_documents::pieces(std::map<K, piece<R>>& kept,
                                                      const std::vector<R>& records,
                                                      K (*key)(const R&),
                                                      std::string (*render)(const R&)) {
    // Cleared before any pointer is taken: those in `out` point into map nodes, which later
    // insertions leave in place but a clear would destroy.
    if (kept.size() > PIECES_MAX) kept.clear();
    std::vector<const std::string*> out;
    out.reserve(records.size());
    for (const R& r : records) {
        // Keys must be unique within one list, since two records with one key would share a single
        // text.
        auto [it, fresh] = kept.try_emplace(key(r));
        piece<R>& p = it->second;
        if (fresh || !(p.record == r)) {
            p.record = r;
            p.text = render(r);
        }
        out.push_back(&p.text);
    }
    return out;
}

std::string web_documents::jobs(const std::vector<web_job>& jobs) {
    return jobs_json_of(pieces(jobs_, jobs, job_key, job_json));
}

std::string web_documents::stations(const std::vector<web_station>& stations) {
    return stations_json_of(pieces(stations_, stations, station_key, station_json));
}

void web_documents::clear() {
    // The old text may stay, as the flag alone forces a new rendering.
    has_status_ = false;
    jobs_.clear();
    stations_.clear();
}
