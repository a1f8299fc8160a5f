// The job's bytes that the main thread queues for a printer's worker thread, bounded by
// the caller; the worker takes them from `head` on. Used under the mutex the two share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

struct byte_queue {
    std::vector<uint8_t> bytes;
    std::size_t head = 0;

    std::size_t queued() const { return bytes.size() - head; }
    void clear() {
        bytes.clear();
        head = 0;
    }
    // What may still go in while at most `cap` bytes are queued.
    std::size_t room(std::size_t cap) const { return cap > queued() ? cap - queued() : 0; }
    void put(const uint8_t* p, std::size_t n) {
        if (head > 0 && head == bytes.size()) clear();
        bytes.insert(bytes.end(), p, p + n);
    }
    // Everything queued into `out`, by swapping: no copy while the lock is held.
    void take_all(std::vector<uint8_t>& out) {
        out.clear();
        out.swap(bytes);
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
};
