// The spool: what the server has acknowledged, on disk until the printer has it.
//
// One file per print job in the spool directory, "lptN-NUMBER.job" (0600, in a 0700
// directory). A 64-byte header holds the owner's address and name and the mark:
// how many data bytes of the job the printer has taken. Behind it, one record per
// accepted frame, appended before the frame's ACK goes out: a 16-byte head (magic,
// sequence number, length, CRC-32 of the data) and the data.
//
// A record that a crash cut short at the file's end, or whose CRC does not match there,
// was never acknowledged and is dropped when the file is loaded; one damaged in the
// middle (by the disk) is stepped over and the records after it are kept. The file is
// removed once the printer has the whole job. A SIGKILL of the server loses nothing: the
// page cache keeps the file. No fdatasync is made per frame; a power loss may lose the
// last acknowledged frames.
//
// The file is grown ahead of the records in steps of zeroes (allocated, and in the page
// cache), so that an append neither extends the file nor adds pages to it: that is most
// of what a write costs. Zeroes hold no record magic, so the loader reads them as the end
// of the records and cuts them off, as spool_close does; a file that a server left
// without closing it (killed) keeps them till then.
//
// The zeroes of the last grow are mapped (shared), and an append copies its record into
// the mapping instead of making a system call: the copy is in the page cache, as a
// write() would be, when it returns. That is done on file systems that store into
// allocated blocks in place (ext2-4, XFS, tmpfs) and allocate ahead; elsewhere, or where
// the kernel will not map the file, appends are written with write() as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline constexpr std::size_t SPOOL_HEADER = 64;
inline constexpr std::size_t SPOOL_RECORD_HEAD = 16;
inline constexpr std::size_t SPOOL_NAME_MAX = 16;  // characters of the station name kept

// File bytes [from, to) of a job file that hold a damaged record: read past, never printed.
struct spool_gap {
    uint64_t from, to;
};

struct spool_job {
    int fd = -1;
    std::string path;
    int port = 0;
    uint64_t number = 0;
    uint8_t owner[6] = {};
    std::string name;        // the station's name from client.dat, or its address
    uint64_t file_size = 0;  // bytes of header and whole records
    uint64_t grown = 0;      // the file's size: zeroes from file_size on
    uint64_t grow_at = 0;    // a grow that failed is tried again once the records pass this
    uint64_t data = 0;       // data bytes in the records
    uint64_t mark = 0;       // data bytes the printer has taken
    uint32_t last_seq = 0;   // of the last record
    uint64_t records = 0;
    bool ended = false;  // the last record is empty: the station's end of the job
    std::vector<spool_gap> gaps;  // damaged records that spool_load stepped over
    uint64_t lost = 0;            // data bytes in them
    // What was given back to the file system: file bytes [SPOOL_HEADER, given_file),
    // data bytes [0, given_data), all of it taken by the printer.
    uint64_t given_file = SPOOL_HEADER;
    uint64_t given_data = 0;
    // Record boundaries every SPOOL_STEP file bytes or so: data offset, file offset.
    std::vector<std::pair<uint64_t, uint64_t>> steps;
    // File bytes [map_at, map_at + map_len) mapped at `map`: from the page the records
    // ended in at the last grow to the file's end (nullptr: appends use write()).
    uint8_t* map = nullptr;
    uint64_t map_at = 0;
    uint64_t map_len = 0;
};

inline constexpr uint64_t SPOOL_STEP = 65536;

// The step a job file is grown ahead by. Zeroes written in one call land in large
// page-cache folios; larger steps cost more per append again (every append walks its
// folio's buffers), smaller ones more grows.
inline constexpr uint64_t SPOOL_GROW = 256 * 1024;

// The directory the server keeps its spool in without --spool: $STATE_DIRECTORY,
// /var/spool/tarvelin for root, else $XDG_STATE_HOME/tarvelin or ~/.local/state/tarvelin.
std::string spool_default_dir();

// Creates DIR (and its parents) when missing and checks that it is a directory this
// user can write; DIR itself is made 0700. Empty on success, else the error.
std::string spool_prepare(const std::string& dir);

// A new job file for `port`; empty on success, else the error ("open PATH: ...").
std::string spool_create(const std::string& dir, int port, uint64_t number, const uint8_t owner[6],
                         const std::string& name, spool_job& j);

// Appends one frame's data as a record: one copy into the mapped zeroes, else one
// write(); on any failure the file is cut back to where it was, so that nothing
// half-written remains. An empty frame, the station's end of the job, is an empty record;
// the job's mapping goes with it (what may still come is written). Empty on success.
std::string spool_append(spool_job& j, uint32_t seq, const uint8_t* data, std::size_t len);

// Records that the printer has taken `taken` data bytes of the job.
std::string spool_mark(spool_job& j, uint64_t taken);

// Gives the file system back what the printer has taken of the job (behind its mark),
// as far as a record boundary allows: the bytes become a hole of the file, and the
// header says where the job's data now begins. How many bytes were given back.
uint64_t spool_give_back(spool_job& j);

// The first data byte the job's file still holds (0 until anything was given back).
inline uint64_t spool_first(const spool_job& j) {
    return j.given_data;
}

// Keeps a job that failed for good out of the way of the next runs: its file becomes
// "lptN-NUMBER.failed" beside the others (spool_list does not list it) and is closed.
// Empty on success, with the new path in `kept`.
std::string spool_keep(spool_job& j, std::string& kept);

// Closes the file and removes it (the job is done or cancelled).
void spool_remove(spool_job& j);
void spool_close(spool_job& j);

// The job files of port 0-2 in DIR, oldest first.
std::vector<std::string> spool_list(const std::string& dir, int port);

// Opens a job file a previous run left and checks its records; a torn or damaged tail is
// cut off. A damaged record with good ones after it is stepped over (in `gaps`, its
// bytes in `lost`): the next record is found by its magic, and the rest of the job is
// kept. Empty on success.
std::string spool_load(const std::string& path, spool_job& j);

// Reads data bytes of the job from data offset `from` into p[0, n): how many (0 at the
// end), -1 with `err` set on a read error. Keeps its place in `cursor` so that reading
// on from where the last call ended costs no search.
struct spool_cursor {
    uint64_t data_off = 0;  // data offset of the byte at file_off
    uint64_t file_off = SPOOL_HEADER;
    uint32_t rec_left = 0;  // data bytes left in the record at file_off
};
long spool_read(const spool_job& j, spool_cursor& c, uint64_t from, uint8_t* p, std::size_t n,
                std::string& err);

// The CRC-32 (IEEE) of p[0, n).
uint32_t spool_crc32(const uint8_t* p, std::size_t n);

// Parses a record head; false when it is not one.
struct spool_record {
    uint32_t seq;
    uint16_t len;
    uint32_t crc;
};
bool spool_parse_record(const uint8_t* head, spool_record& r);
