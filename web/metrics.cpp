// The metrics as text: families in a fixed order, label values escaped as the format says.
#include "web/metrics.h"

#include <cstdint>
#include <string>

#include "web/text.h"

namespace {

// Conversion to UTF-8 comes first, then escaping byte by byte. That works because no byte of a
// multi-byte UTF-8 character equals a quote, backslash or newline. The text a"b becomes a\"b.
std::string label(const std::string& text) {
    std::string out;
    for (char c : web_text(text)) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Constructing a family writes its two header lines at once, and sample appends to the same
// string. The format wants a family's lines together, so finish its samples before constructing
// the next one. The output is held by reference and must outlive the family.
struct family {
    std::string& out;
    std::string name;
    family(std::string& o, const std::string& n, const char* type, const char* help)
        : out(o), name("tarvelin_" + n) {
        out += "# HELP " + name + " " + help + "\n";
        out += "# TYPE " + name + " " + type + "\n";
    }
    void sample(const std::string& labels, uint64_t v) {
        out += name;
        // Without labels the braces are left out, as in "tarvelin_buffers 8".
        if (!labels.empty()) out += "{" + labels + "}";
        out += " " + std::to_string(v) + "\n";
    }
};

std::string port_label(int port) {
    return "port=\"" + std::to_string(port) + "\"";
}

}  // namespace

std::string metrics_text(const web_metrics& m, const web_status& s) {
    std::string out;
    family jobs(out, "jobs_total", "counter", "Jobs ended, by port and outcome.");
    for (const web_job_count& j : m.jobs)
        jobs.sample(port_label(j.port) + ",outcome=\"" + label(j.outcome) + "\"", j.jobs);
    family bytes(out, "printed_bytes_total", "counter", "Bytes of print data the printer took.");
    // The arrays count from 0 and the ports from 1, so index 0 is labelled port="1".
    for (int p = 0; p < WEB_PORTS; ++p) bytes.sample(port_label(p + 1), m.bytes_printed[p]);
    family received(out, "frames_received_total", "counter", "Frames received, by kind.");
    for (const web_frame_count& f : m.frames)
        received.sample("kind=\"" + label(f.kind) + "\"", f.received);
    family refused(out, "frames_refused_total", "counter",
                   "Frames answered with HOLD, BUSY or not at all, by kind.");
    // A second pass over the same records: writing both samples in one loop would put lines under
    // the wrong header.
    for (const web_frame_count& f : m.frames)
        refused.sample("kind=\"" + label(f.kind) + "\"", f.refused);
    family(out, "hold_replies_total", "counter", "HOLD replies sent.").sample("", m.hold_sent);
    family(out, "busy_replies_total", "counter", "BUSY replies sent.").sample("", m.busy_sent);
    // A negative count is shown as 0; cast directly, -1 would become 18446744073709551615.
    family(out, "free_buffers", "gauge", "Free frame buffers.")
        .sample("", static_cast<uint64_t>(m.free_buffers < 0 ? 0 : m.free_buffers));
    family(out, "buffers", "gauge", "Frame buffers in the pool.")
        .sample("", static_cast<uint64_t>(s.buffers < 0 ? 0 : s.buffers));
    family up(out, "printer_up", "gauge", "1 when the port's printer is on.");
    for (int p = 0; p < WEB_PORTS; ++p)
        up.sample(port_label(p + 1) + ",printer=\"" + label(s.ports[p].name) + "\"",
                  m.printer_up[p] ? 1 : 0);
    family station(out, "station_printed_bytes_total", "counter",
                   "Bytes printed for each station.");
    for (const web_station& st : m.stations)
        station.sample("station=\"" + label(st.station.address) + "\",name=\"" +
                           label(st.station.name) + "\"",
                       st.bytes);
    // The labels are built exactly as in the family before, so a query can match a station's jobs
    // with its bytes.
    family station_jobs(out, "station_jobs_total", "counter", "Jobs printed for each station.");
    for (const web_station& st : m.stations)
        station_jobs.sample("station=\"" + label(st.station.address) + "\",name=\"" +
                                label(st.station.name) + "\"",
                            st.jobs);
    return out;
}
