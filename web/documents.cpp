#include "web/documents.h"

#include "web/json.h"

namespace {

// Pieces kept beyond this many are of jobs and stations no list shows any more.
constexpr std::size_t PIECES_MAX = 4096;

}  // namespace

const std::string& web_documents::status(const web_status& s) {
    if (!has_status_ || !(s == status_record_)) {
        status_text_ = status_json(s);
        status_record_ = s;
        has_status_ = true;
    }
    return status_text_;
}

std::string web_documents::jobs(const std::vector<web_job>& jobs) {
    if (jobs_.size() > PIECES_MAX) jobs_.clear();
    std::vector<const std::string*> pieces;
    pieces.reserve(jobs.size());
    for (const web_job& j : jobs) {
        auto [it, fresh] = jobs_.try_emplace(j.id);
        piece<web_job>& p = it->second;
        if (fresh || !(p.record == j)) {
            p.record = j;
            p.text = job_json(j);
        }
        pieces.push_back(&p.text);
    }
    return jobs_json_of(pieces);
}

std::string web_documents::stations(const std::vector<web_station>& stations) {
    if (stations_.size() > PIECES_MAX) stations_.clear();
    std::vector<const std::string*> pieces;
    pieces.reserve(stations.size());
    for (const web_station& s : stations) {
        auto [it, fresh] = stations_.try_emplace(s.station.address);
        piece<web_station>& p = it->second;
        if (fresh || !(p.record == s)) {
            p.record = s;
            p.text = station_json(s);
        }
        pieces.push_back(&p.text);
    }
    return stations_json_of(pieces);
}

void web_documents::clear() {
    has_status_ = false;
    jobs_.clear();
    stations_.clear();
}
