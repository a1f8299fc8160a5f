// The Server-Sent Events of /events: the latest document of each topic (the status, the
// jobs, the stations), each with the id it was published under.
//
// Every event carries a topic's whole document, so a stream that comes back with
// Last-Event-ID N misses nothing by getting just the newest document of each topic
// published after N. Ids rise across restarts (they start from the clock's
// milliseconds), and an id above the newest one was some other run's: such a stream
// gets everything.
#pragma once

#include <array>
#include <cstdint>
#include <string>

enum class web_topic { status, jobs, stations };
inline constexpr int WEB_TOPICS = 3;

const char* topic_name(web_topic t);

class event_log {
  public:
    explicit event_log(uint64_t first_id);
    // A new event when `data` differs from the topic's last; true then.
    bool publish(web_topic t, const std::string& data);
    uint64_t last_id() const { return last_id_; }
    // The events a stream that has seen `seen` is owed, oldest first; empty when none.
    std::string since(uint64_t seen) const;

  private:
    struct entry {
        uint64_t id = 0;
        std::string data;
        std::string framed;  // the event as a stream sends it, framed once per change
    };
    std::array<entry, WEB_TOPICS> topics_;
    uint64_t last_id_;
};

// One event in the stream's framing; `data` must hold no line end (compact JSON).
std::string sse_event(uint64_t id, const char* name, const std::string& data);
// A comment line that keeps proxies and the browser from giving up on a quiet stream.
inline constexpr const char* SSE_HEARTBEAT = ": heartbeat\n\n";
