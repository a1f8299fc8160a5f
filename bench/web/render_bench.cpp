// What each web answer costs the main loop to render, from records like a busy server's:
// the status document (ports, screen), the jobs list, the metrics, the page; then the
// documents that the streams and the API serve, rendered once per change (web_documents)
// while three jobs print and the rest stay as they are.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "web/documents.h"
#include "web/json.h"
#include "web/metrics.h"
#include "web/page.h"

namespace {

// Builds one status in which each port has an owner and a job under way, so the optional parts are
// there to be rendered as well.
web_status busy_status() {
    web_status s;
    s.address = "02:00:00:00:00:5e";
    s.interface = "pktdrv interface eth0";
    s.buffers = 300;
    s.free_buffers = 120;
    for (int p = 0; p < WEB_PORTS; ++p) {
        web_port& w = s.ports[p];
        w.port = p + 1;
        w.name = "PRINTER" + std::to_string(p);
        w.device = "socket://printer" + std::to_string(p) + ".example:9100";
        w.state = "on";
        w.owner = web_station_ref{"02:00:00:00:00:a" + std::to_string(p), "station" + std::to_string(p)};
        w.buffered = 60;
        w.received = 12345678;
        web_job j;
        j.id = 100 + p;
        j.port = p + 1;
        j.station = *w.owner;
        j.bytes = 9000000;
        j.printed = 4000000;
        j.started = 1766685600;
        w.job = j;
    }
    // Byte values run from 0x20 to 0xE7 and start over after 200 cells, so the screen holds
    // quotes, "<", "&" and bytes above 0x7F as well as plain letters.
    for (std::size_t i = 0; i < s.screen.size(); ++i) s.screen[i] = static_cast<uint8_t>(0x20 + i % 200);
    return s;
}

// Calls f rounds times and prints the mean time and mean size. Whatever f does to its data before
// rendering is inside the timed part. rounds must be above zero, as both means divide by it.
template <typename F>
void measure(const char* what, int rounds, F f) {
    std::size_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) bytes += f().size();
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / rounds;
    std::printf("%-36s %8.1f us  %7zu bytes\n", what, us, bytes / rounds);
}

}  // namespace

int main() {
    web_status s = busy_status();
    // All 1000 entries are copies of port 0's job, so they share the id 100 until the second half
    // renumbers them.
    std::vector<web_job> jobs(1000, s.ports[0].job.value());
    for (auto& j : jobs) {
        j.outcome = "printed";
        j.ended = 1766685700;
    }
    std::vector<web_station> stations(40, web_station{{"02:00:00:00:00:a1", "alpha"}, 1766685600, 1766685700, 12, 999999, 3});
    web_metrics m;
    m.stations = stations;
    std::vector<web_job> twenty(jobs.begin(), jobs.begin() + 20);
    measure("/api/status", 5000, [&] { return status_json(s); });
    measure("/api/jobs, 1000 jobs", 200, [&] { return jobs_json(jobs); });
    measure("jobs event, 20 jobs", 5000, [&] { return jobs_json(twenty); });
    measure("/api/stations, 40 stations", 5000, [&] { return stations_json(stations); });
    measure("/metrics, 40 stations", 5000, [&] { return metrics_text(m, s); });
    measure("/ (the page)", 2000, [&] { return page_html(s, twenty, stations, true, page_nonce()); });

    // From here records can be told apart: job ids run from 5000 down to 4001. Station addresses
    // end in 10 to 49, two digits each, which keeps them at their usual 17 characters.
    for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].id = 5000 - i;
    for (std::size_t i = 0; i < stations.size(); ++i)
        stations[i].station.address = "02:00:00:00:01:" + std::to_string(10 + i);
    for (int p = 0; p < 3; ++p) jobs[p].outcome = "printing";
    // twenty holds copies, so it has to be taken again to get the new ids and outcomes.
    twenty.assign(jobs.begin(), jobs.begin() + 20);
    // One object serves all the measurements below, so what it keeps from one call is there for
    // the next.
    web_documents docs;
    std::printf("\nrendered once per change, three jobs printing:\n");
    // s stays the same through all 5000 calls, so at most the first has something new to render.
    measure("/api/status, unchanged", 5000, [&] { return docs.status(s); });
    measure("/api/status, changed", 5000, [&] {
        ++s.ports[0].received;
        return docs.status(s);
    });
    // Each round moves three jobs on and leaves 997 as they were. Over 200 rounds printed grows by
    // 300,000 to 4,300,000, still under the job's 9,000,000 bytes.
    measure("/api/jobs, 1000 jobs", 200, [&] {
        for (int p = 0; p < 3; ++p) jobs[p].printed += 1500;
        return docs.jobs(jobs);
    });
    measure("jobs event, 20 jobs", 5000, [&] {
        for (int p = 0; p < 3; ++p) twenty[p].printed += 1500;
        return docs.jobs(twenty);
    });
    // One station of the 40 changes per round; the other 39 stay equal to the round before.
    measure("/api/stations, 40 stations, one heard", 5000, [&] {
        ++stations[0].last_seen;
        return docs.stations(stations);
    });
    return 0;
}
