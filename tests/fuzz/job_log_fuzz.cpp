// The job log read back at start-up: any bytes as a log's text, its first line also
// taken as the header of a log whose start was not read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/job_history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const job_record& r : history_parse(text)) {
        if (r.port < 0 || r.port > 2 || r.outcome.empty()) __builtin_trap();
    }
    history_parse(text, text.substr(0, text.find('\n')));
    return 0;
}
