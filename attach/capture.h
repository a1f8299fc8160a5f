// A capture of a station's frames in the classic pcap format (microsecond time stamps,
// Ethernet link type), for Wireshark and tshark.
//
// Records wait in memory and go out at most CAPTURE_FLUSH_DELAY after the first of them,
// so that `tail -c +1 -f FILE | wireshark -k -i -` shows them live; the owner's event
// loop calls flush() when capture_flush_due() says so. Writing never blocks and never
// stops the caller: what cannot be written waits (up to CAPTURE_BUFFER_MAX bytes), or is
// lost and counted, and each change between working and failing leaves one note for the
// caller's log.
//
// FILE may be a FIFO. Frames are not kept for a FIFO that has no reader; every reader
// that opens it gets a stream of its own, header first. A regular FILE with a size limit
// moves to FILE.1 (replacing the older one) when the next record would take it beyond
// the limit, and a fresh FILE begins, header first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr std::chrono::milliseconds CAPTURE_FLUSH_DELAY{100};
inline constexpr std::size_t CAPTURE_WRITE_AT = 64 * 1024;     // bytes waiting: written at once
inline constexpr std::size_t CAPTURE_BUFFER_MAX = 1 << 20;     // bytes kept while writes fail
inline constexpr std::size_t CAPTURE_HEADER_SIZE = 24;         // bytes of the file header
inline constexpr std::size_t CAPTURE_RECORD_HEADER_SIZE = 16;  // bytes before each frame
inline constexpr uint32_t CAPTURE_SNAPLEN = 65535;             // bytes

struct capture_time {
    uint32_t sec = 0;
    uint32_t usec = 0;
};

class capture {
  public:
    using clock = std::chrono::steady_clock;

    ~capture();
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    // Takes one frame as sent or received at `when` (now if not given).
    void record(const uint8_t* frame, std::size_t n, std::optional<capture_time> when = {});
    // Writes what waits, as far as the file takes it.
    void flush();
    // When flush() is due; none while nothing waits.
    std::optional<clock::time_point> flush_due() const;
    // The lines for the log since the last call.
    std::vector<std::string> take_notes();

  private:
    friend std::unique_ptr<capture> open_capture(const std::string&, uint64_t, std::string&);
    capture(std::string path, uint64_t size_limit, bool fifo);

    bool start_file();
    bool rotate();
    void fail(const std::string& what, int err);
    void fail_with(const std::string& why);
    void close_fd();

    std::string path_;
    uint64_t size_limit_;  // bytes, 0: none
    bool fifo_;
    int fd_ = -1;
    std::vector<uint8_t> pending_;
    uint64_t file_bytes_ = 0;  // in the current file, written or pending
    bool file_has_records_ = false;
    std::optional<clock::time_point> due_;
    clock::time_point last_open_{};
    bool failing_ = false;
    std::string error_;  // the failure that began the current trouble
    uint64_t lost_ = 0;
    uint64_t lost_reported_ = 0;
    std::vector<std::string> notes_;
};

// Opens FILE for a capture (a FIFO without a reader is no error) and writes its header;
// `size_limit` in bytes, 0 for none. nullptr with `err` ("capture FILE: open: ...") when
// it cannot be written.
std::unique_ptr<capture> open_capture(const std::string& path, uint64_t size_limit,
                                      std::string& err);

// `text` in megabytes (1,000,000 bytes, as tcpdump counts them; fractions allowed) to
// bytes. False unless a number above 0, and large enough for one whole frame.
bool parse_capture_size(const std::string& text, uint64_t& bytes);
