// The spool's job files: creation, appends into the mapped zeroes grown ahead (or one
// write()), the printer's mark, loading what a previous run left, and reading data back
// for a replay.
#include "spool/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#ifdef SPOOL_CRC_ISAL
#include <isa-l/crc.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char MAGIC[8] = {'T', 'V', 'J', 'O', 'B', '1', '\n', '\0'};
constexpr uint32_t RECORD_MAGIC = 0x31525654;  // "TVR1"
constexpr std::size_t OFF_MARK = 8;
constexpr std::size_t OFF_NUMBER = 16;
constexpr std::size_t OFF_PORT = 24;
constexpr std::size_t OFF_OWNER = 25;
constexpr std::size_t OFF_NAME_LEN = 31;
constexpr std::size_t OFF_NAME = 32;
constexpr std::size_t OFF_GIVEN_FILE = 48;  // where the records begin after a give-back
constexpr std::size_t OFF_GIVEN_DATA = 56;  // the data offset there
constexpr std::size_t MAX_RECORD = 65535;
alignas(4096) uint8_t zeroes[SPOOL_GROW];  // never written: the zero page stands behind it

std::string fail(const char* call, const std::string& what, int e) {
    return std::string(call) + " " + what + ": " + std::strerror(e);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

bool read_all(int fd, uint8_t* p, std::size_t n, uint64_t off) {
    while (n > 0) {
        ssize_t r = pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

// Whether a whole record with a good CRC starts at `off` (and ends by `end`).
bool whole_record(int fd, uint64_t off, uint64_t end, std::vector<uint8_t>& buf, spool_record& r) {
    uint8_t head[SPOOL_RECORD_HEAD];
    return off + SPOOL_RECORD_HEAD <= end && read_all(fd, head, sizeof head, off) &&
           spool_parse_record(head, r) && off + SPOOL_RECORD_HEAD + r.len <= end &&
           read_all(fd, buf.data(), r.len, off + SPOOL_RECORD_HEAD) &&
           spool_crc32(buf.data(), r.len) == r.crc;
}

// The first whole record at or after `from`, found by its magic; `end` when none.
uint64_t next_record(int fd, uint64_t from, uint64_t end, std::vector<uint8_t>& buf) {
    constexpr std::size_t STEP = 1 << 20;
    std::vector<uint8_t> chunk(STEP + 3);
    spool_record r;
    for (uint64_t at = from; at + SPOOL_RECORD_HEAD <= end; at += STEP) {
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(STEP + 3, end - at));
        if (!read_all(fd, chunk.data(), n, at)) return end;
        for (std::size_t i = 0; i + 4 <= n && i < STEP; ++i) {
            if (get32(chunk.data() + i) == RECORD_MAGIC && whole_record(fd, at + i, end, buf, r))
                return at + i;
        }
    }
    return end;
}

void unmap(spool_job& j) {
    if (j.map) munmap(j.map, j.map_len);
    j.map = nullptr;
    j.map_at = j.map_len = 0;
}

// Whether the file system stores into a file's allocated blocks in place (ext2-4, XFS,
// tmpfs). One that copies on write (btrfs, say) finds new space for a page when it is
// stored into, and a store that finds none is a SIGBUS where a write() is an error.
bool overwrites_in_place(int fd) {
    struct statfs s;
    if (fstatfs(fd, &s) != 0) return false;
    return s.f_type == EXT4_SUPER_MAGIC || s.f_type == XFS_SUPER_MAGIC || s.f_type == TMPFS_MAGIC;
}

// Maps the file from the page the records end in to its end, for the next appends to copy
// into. Only blocks that fallocate reserved and zeroes were written to lie there, all
// inside the file's size (it is unmapped before every cut), and they are stored into in
// place, so a store cannot fault for want of space or of file (SIGBUS). Without a
// mapping the appends use write().
void map_ahead(spool_job& j) {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    unmap(j);
    if (!overwrites_in_place(j.fd)) return;
    uint64_t at = j.file_size / page * page;
    void* m = mmap(nullptr, j.grown - at, PROT_READ | PROT_WRITE, MAP_SHARED, j.fd,
                   static_cast<off_t>(at));
    if (m == MAP_FAILED) return;
    j.map = static_cast<uint8_t*>(m);
    j.map_at = at;
    j.map_len = j.grown - at;
}

// Makes the file at least `need` bytes long, zeroes from the records' end on, up to the
// next multiple of SPOOL_GROW, and maps them. Allocated first, so that a full disk shows
// here, where it only costs the speed: on any failure the file is cut back to its records
// and the append writes past the end as before, which then reports the error.
void grow(spool_job& j, uint64_t need) {
    if (need <= j.grown || need <= j.grow_at) return;
    uint64_t to = (need + SPOOL_GROW - 1) / SPOOL_GROW * SPOOL_GROW;
    uint64_t from = j.grown;
    bool allocated =
        fallocate(j.fd, 0, static_cast<off_t>(from), static_cast<off_t>(to - from)) == 0;
    bool ok = allocated || errno == EOPNOTSUPP;
    while (ok && from < to) {
        // From where a loaded file ends, more than a step may be to fill.
        std::size_t k = static_cast<std::size_t>(std::min(to - from, SPOOL_GROW));
        ssize_t w = pwrite(j.fd, zeroes, k, static_cast<off_t>(from));
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) from += static_cast<uint64_t>(w);
    }
    if (ok) {
        j.grown = to;
        // Unallocated zeroes are not mapped: a store there could find the disk full.
        if (allocated)
            map_ahead(j);
        else
            unmap(j);
        return;
    }
    unmap(j);
    if (ftruncate(j.fd, static_cast<off_t>(j.file_size)) == 0) j.grown = j.file_size;
    j.grow_at = j.file_size + SPOOL_GROW;
}

// Notes a record boundary once the file has grown a step since the last one noted.
void step(spool_job& j) {
    uint64_t last = j.steps.empty() ? j.given_file : j.steps.back().second;
    if (j.file_size - last >= SPOOL_STEP) j.steps.emplace_back(j.data, j.file_size);
}

std::string mkdirs(const std::string& dir) {
    std::size_t at = 0;
    while ((at = dir.find('/', at + 1)) != std::string::npos) {
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return fail("mkdir", part, errno);
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("mkdir", dir, errno);
    return {};
}

}  // namespace

uint32_t spool_crc32(const uint8_t* p, std::size_t n) {
    // Both are the same polynomial, register and final inversion as the records'.
#ifdef SPOOL_CRC_ISAL
    return crc32_gzip_refl(0, p, n);
#else
    return static_cast<uint32_t>(crc32_z(0, p, n));
#endif
}

bool spool_parse_record(const uint8_t* head, spool_record& r) {
    if (get32(head) != RECORD_MAGIC) return false;
    r.seq = get32(head + 4);
    r.len = static_cast<uint16_t>(head[8] | head[9] << 8);
    r.crc = get32(head + 12);
    return head[10] == 0 && head[11] == 0;
}

std::string spool_default_dir() {
    if (const char* s = std::getenv("STATE_DIRECTORY"); s && *s) {
        std::string d = s;
        // systemd lists several directories separated by ':'; the first is ours.
        return d.substr(0, d.find(':'));
    }
    if (geteuid() == 0) return "/var/spool/tarvelin";
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') {
        return std::string(x) + "/tarvelin";
    }
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/state/tarvelin";
}

std::string spool_prepare(const std::string& dir) {
    if (dir.empty()) return "spool directory: empty name";
    if (std::string e = mkdirs(dir); !e.empty()) return e;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return fail("stat", dir, errno);
    if (!S_ISDIR(st.st_mode)) return dir + ": not a directory";
    if (st.st_uid != geteuid()) return dir + ": not owned by this user";
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return fail("chmod", dir, errno);
    if (access(dir.c_str(), W_OK | X_OK) != 0) return fail("access", dir, errno);
    return {};
}

std::string spool_create(const std::string& dir, int port, uint64_t number, const uint8_t owner[6],
                         const std::string& name, spool_job& j) {
    spool_close(j);
    j = spool_job{};
    char file[64];
    std::snprintf(file, sizeof file, "/lpt%d-%010llu.job", port + 1,
                  static_cast<unsigned long long>(number));
    j.path = dir + file;
    j.fd = open(j.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (j.fd < 0) return fail("open", j.path, errno);
    j.port = port;
    j.number = number;
    std::memcpy(j.owner, owner, 6);
    j.name = name.substr(0, SPOOL_NAME_MAX);
    uint8_t h[SPOOL_HEADER] = {};
    std::memcpy(h, MAGIC, sizeof MAGIC);
    put64(h + OFF_NUMBER, number);
    h[OFF_PORT] = static_cast<uint8_t>(port);
    std::memcpy(h + OFF_OWNER, owner, 6);
    h[OFF_NAME_LEN] = static_cast<uint8_t>(j.name.size());
    std::memcpy(h + OFF_NAME, j.name.data(), j.name.size());
    ssize_t w = pwrite(j.fd, h, sizeof h, 0);
    if (w != static_cast<ssize_t>(sizeof h)) {
        std::string e = fail("write", j.path, w < 0 ? errno : ENOSPC);
        spool_remove(j);
        return e;
    }
    j.file_size = j.grown = SPOOL_HEADER;
    return {};
}

std::string spool_append(spool_job& j, uint32_t seq, const uint8_t* data, std::size_t len) {
    if (len > MAX_RECORD) return j.path + ": record too long";
    uint8_t head[SPOOL_RECORD_HEAD];
    put32(head, RECORD_MAGIC);
    put32(head + 4, seq);
    head[8] = static_cast<uint8_t>(len);
    head[9] = static_cast<uint8_t>(len >> 8);
    head[10] = head[11] = 0;
    put32(head + 12, spool_crc32(data, len));
    std::size_t n = SPOOL_RECORD_HEAD + len;
    grow(j, j.file_size + n);
    if (j.map && j.file_size >= j.map_at && j.file_size + n <= j.map_at + j.map_len) {
        // A grow maps from the records' end to the file's, so a record never straddles
        // the mapping's end; were it not wholly inside, it would be written.
        uint8_t* at = j.map + (j.file_size - j.map_at);
        std::memcpy(at, head, sizeof head);
        if (len > 0) std::memcpy(at + SPOOL_RECORD_HEAD, data, len);
    } else {
        uint8_t rec[SPOOL_RECORD_HEAD + MAX_RECORD];
        std::memcpy(rec, head, sizeof head);
        if (len > 0) std::memcpy(rec + SPOOL_RECORD_HEAD, data, len);
        ssize_t w;
        do {
            w = pwrite(j.fd, rec, n, static_cast<off_t>(j.file_size));
        } while (w < 0 && errno == EINTR);
        if (w != static_cast<ssize_t>(n)) {
            int e = w < 0 ? errno : ENOSPC;  // a short write to a file: the disk is full
            // What was written is not acknowledged: cut it off, so a restart does not print it.
            if (w > 0) {
                unmap(j);
                if (ftruncate(j.fd, static_cast<off_t>(j.file_size)) != 0) {
                    return fail("ftruncate", j.path, errno);
                }
                j.grown = j.file_size;
            }
            return fail("write", j.path, e);
        }
    }
    j.file_size += n;
    j.grown = std::max(j.grown, j.file_size);
    j.data += len;
    step(j);
    j.last_seq = seq;
    j.ended = len == 0;
    ++j.records;
    if (j.ended) unmap(j);  // a job that waits for its printer holds no address space
    return {};
}

std::string spool_mark(spool_job& j, uint64_t taken) {
    uint8_t m[8];
    put64(m, taken);
    if (pwrite(j.fd, m, sizeof m, OFF_MARK) != static_cast<ssize_t>(sizeof m)) {
        return fail("write", j.path, errno);
    }
    j.mark = taken;
    return {};
}

uint64_t spool_give_back(spool_job& j) {
    if (j.fd < 0) return 0;
    // The last noted boundary the printer has passed.
    auto past = std::upper_bound(j.steps.begin(), j.steps.end(), j.mark,
                                 [](uint64_t m, const auto& b) { return m < b.first; });
    if (past == j.steps.begin()) return 0;
    auto [data, file] = *(past - 1);
    if (file <= j.given_file) return 0;
    // The header first: a crash in between leaves a hole that the header already skips.
    uint8_t g[16];
    put64(g, file);
    put64(g + 8, data);
    if (pwrite(j.fd, g, sizeof g, OFF_GIVEN_FILE) != static_cast<ssize_t>(sizeof g)) return 0;
    uint64_t from = j.given_file;
    j.given_file = file;
    j.given_data = data;
    j.steps.erase(j.steps.begin(), past);
    // The hole may lie inside the mapping: the kernel takes its pages out of it, and no
    // append stores before the records' end again.
    if (fallocate(j.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(file - from)) != 0) {
        return 0;
    }
    return file - from;
}

std::string spool_keep(spool_job& j, std::string& kept) {
    if (j.fd < 0) return j.path + ": not open";
    std::string to = j.path;
    if (to.size() > 4 && to.compare(to.size() - 4, 4, ".job") == 0) to.resize(to.size() - 4);
    to += ".failed";
    if (rename(j.path.c_str(), to.c_str()) != 0) return fail("rename", j.path, errno);
    kept = to;
    j.path = to;
    spool_close(j);
    return {};
}

void spool_close(spool_job& j) {
    if (j.fd < 0) return;
    unmap(j);
    // The zeroes grown ahead go: a file left closed ends where its records do.
    if (j.grown > j.file_size) ftruncate(j.fd, static_cast<off_t>(j.file_size));
    close(j.fd);
    j.fd = -1;
}

void spool_remove(spool_job& j) {
    if (j.fd < 0) return;
    unmap(j);
    unlink(j.path.c_str());
    close(j.fd);
    j.fd = -1;
}

std::vector<std::string> spool_list(const std::string& dir, int port) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    std::string prefix = "lpt" + std::to_string(port + 1) + "-";
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() == prefix.size() + 14 && n.compare(0, prefix.size(), prefix) == 0 &&
            n.compare(n.size() - 4, 4, ".job") == 0) {
            names.push_back(n);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());  // the number has a fixed width
    for (std::string& n : names) n = dir + "/" + n;
    return names;
}

std::string spool_load(const std::string& path, spool_job& j) {
    spool_close(j);
    j = spool_job{};
    j.path = path;
    j.fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (j.fd < 0) return fail("open", path, errno);
    struct stat st;
    if (fstat(j.fd, &st) != 0) return fail("stat", path, errno);
    uint8_t h[SPOOL_HEADER];
    if (!S_ISREG(st.st_mode) || !read_all(j.fd, h, sizeof h, 0) ||
        std::memcmp(h, MAGIC, sizeof MAGIC) != 0 || h[OFF_PORT] > 2 ||
        h[OFF_NAME_LEN] > SPOOL_NAME_MAX) {
        spool_close(j);
        return path + ": not a job file of this spool";
    }
    j.mark = get64(h + OFF_MARK);
    j.number = get64(h + OFF_NUMBER);
    j.port = h[OFF_PORT];
    std::memcpy(j.owner, h + OFF_OWNER, 6);
    j.name.assign(reinterpret_cast<const char*>(h + OFF_NAME), h[OFF_NAME_LEN]);
    uint64_t end = static_cast<uint64_t>(st.st_size);
    uint64_t given_file = get64(h + OFF_GIVEN_FILE), given_data = get64(h + OFF_GIVEN_DATA);
    if (given_file > SPOOL_HEADER && given_file <= end && given_data <= given_file &&
        given_data <= j.mark) {
        j.given_file = given_file;
        j.given_data = given_data;
    }
    uint64_t off = j.given_file;
    j.data = j.given_data;
    std::vector<uint8_t> buf(MAX_RECORD);
    while (off + SPOOL_RECORD_HEAD <= end) {
        spool_record r;
        if (!whole_record(j.fd, off, end, buf, r)) {
            uint64_t next = next_record(j.fd, off + 1, end, buf);
            if (next == end) break;  // nothing good behind it: a torn tail
            // One record spans the gap (a bit flipped in place): its data is what is lost.
            uint64_t lost = next - off >= SPOOL_RECORD_HEAD ? next - off - SPOOL_RECORD_HEAD : 0;
            // The mark counted the damaged record's data: what it held is not printed.
            if (j.mark > j.data) j.mark -= std::min(lost, j.mark - j.data);
            j.gaps.push_back({off, next});
            j.lost += lost;
            off = next;
            continue;
        }
        off += SPOOL_RECORD_HEAD + r.len;
        j.data += r.len;
        j.file_size = off;
        step(j);
        j.last_seq = r.seq;
        j.ended = r.len == 0;
        ++j.records;
    }
    if (off != end && ftruncate(j.fd, static_cast<off_t>(off)) != 0) {
        return fail("ftruncate", path, errno);
    }
    j.file_size = j.grown = off;
    if (j.mark > j.data) j.mark = j.data;
    return {};
}

long spool_read(const spool_job& j, spool_cursor& c, uint64_t from, uint8_t* p, std::size_t n,
                std::string& err) {
    if (from < c.data_off) c = spool_cursor{};  // behind us: from the start again
    if (c.file_off < j.given_file) {
        c.file_off = j.given_file;
        c.data_off = j.given_data;
        c.rec_left = 0;
    }
    std::size_t got = 0;
    while (got < n && c.file_off < j.file_size) {
        if (c.rec_left == 0) {
            auto gap = std::find_if(j.gaps.begin(), j.gaps.end(),
                                    [&](const spool_gap& g) { return g.from == c.file_off; });
            if (gap != j.gaps.end()) {
                c.file_off = gap->to;
                continue;
            }
            uint8_t head[SPOOL_RECORD_HEAD];
            spool_record r;
            if (!read_all(j.fd, head, sizeof head, c.file_off) || !spool_parse_record(head, r)) {
                err = j.path + ": damaged record";
                return -1;
            }
            c.file_off += SPOOL_RECORD_HEAD;
            c.rec_left = r.len;
            continue;
        }
        if (c.data_off + c.rec_left <= from) {  // the whole record lies before `from`
            c.data_off += c.rec_left;
            c.file_off += c.rec_left;
            c.rec_left = 0;
            continue;
        }
        uint64_t skip = from > c.data_off ? from - c.data_off : 0;
        c.data_off += skip;
        c.file_off += skip;
        c.rec_left -= static_cast<uint32_t>(skip);
        std::size_t k = std::min<std::size_t>(n - got, c.rec_left);
        if (!read_all(j.fd, p + got, k, c.file_off)) {
            err = fail("read", j.path, errno ? errno : EIO);
            return -1;
        }
        got += k;
        from += k;
        c.data_off += k;
        c.file_off += k;
        c.rec_left -= static_cast<uint32_t>(k);
    }
    return static_cast<long>(got);
}
