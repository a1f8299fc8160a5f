/*
 * Holds one slot per topic, overwritten by each differing document under the next id of a shared
 * counter. A returning stream's last id is then enough to pick out the slots it lacks.
 */
#include "web/events.h"

#include <algorithm>
#include <vector>

const char* topic_name(web_topic t) {
    switch (t) {
        case web_topic::status: return "status";
        case web_topic::jobs: return "jobs";
        case web_topic::stations: return "stations";
    }
    return "status";
}

event_log::event_log(uint64_t first_id) : last_id_(first_id) {}

bool event_log::publish(web_topic t, const std::string& data) {
    entry& e = topics_[static_cast<int>(t)];
    // Id 0 marks a topic never published, so even an empty first document gets out.
    if (e.id != 0 && e.data == data) return false;
    e.id = ++last_id_;
    e.data = data;
    e.framed = sse_event(e.id, topic_name(t), data);
    return true;
}

std::string event_log::since(uint64_t seen) const {
    if (seen > last_id_) seen = 0;
    std::vector<int> owed;
    for (int t = 0; t < WEB_TOPICS; ++t) {
        if (topics_[t].id > seen) owed.push_back(t);
    }
    // With jobs at 103 and stations at 102, a stream at 101 gets stations first.
    std::sort(owed.begin(), owed.end(), [&](int a, int b) { return topics_[a].id < topics_[b].id; });
    std::size_t n = 0;
    for (int t : owed) n += topics_[t].framed.size();
    std::string out;
    out.reserve(n);
    for (int t : owed) out += topics_[t].framed;
    return out;
}

std::string sse_event(uint64_t id, const char* name, const std::string& data) {
    return "id: " + std::to_string(id) + "\nevent: " + name + "\ndata: " + data + "\n\n";
}
