// Keeping the last sequence numbers in small files, one per station, server and port.
#include "client/seq_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps one decimal number per station, server and port in a small file. Saving and loading build
// the same path here, so they meet at one file; port 0 gives a name ending in "-1". Loading treats
// a missing or malformed file as no number, and saving goes through a temporary file that is
// renamed into place.
std::string file_name(const std::string& dir, const station_addr& self, const station_addr& server,
                      int port) {
    char name[64];
    std::snprintf(name, sizeof name, "/seq-%02x%02x%02x%02x%02x%02x-%02x%02x%02x%02x%02x%02x-%d",
                  self[0], self[1], self[2], self[3], self[4], self[5], server[0], server[1],
                  server[2], server[3], server[4], server[5], port + 1);
    return dir + name;
}

}  // namespace

bool seq_store_check(const std::string& dir, std::string& err) {
    struct stat st;
    // lstat looks at a link itself, so a link to a folder fails the S_ISDIR test below.
    if (lstat(dir.c_str(), &st) != 0) {
        err = "lstat " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = dir + ": not a folder";
        return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO))) {
        err = dir + ": not this user's alone";
        return false;
    }
    return true;
}

std::optional<uint32_t> seq_load(const std::string& dir, const station_addr& self,
                                 const station_addr& server, int port) {
    if (dir.empty()) return std::nullopt;
    int fd = open(file_name(dir, self, server, port).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[16] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return std::nullopt;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    // The newline marks a complete number: "123" cut off before it is refused rather than taken as
    // a shorter value.
    if (end == text || *end != '\n' || v > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<uint32_t>(v);
}

void seq_save(const std::string& dir, const station_addr& self, const station_addr& server,
              int port, uint32_t last) {
    if (dir.empty()) return;
    std::string path = file_name(dir, self, server, port);
    std::string temp = path + ".new." + std::to_string(getpid());
    // O_EXCL refuses an existing temporary file, and the process id in the name keeps two running
    // programs apart.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char text[16];
    int n = std::snprintf(text, sizeof text, "%u\n", last);
    bool ok = write(fd, text, static_cast<std::size_t>(n)) == n;
    // close stands first so that it runs even when the write failed.
    ok = close(fd) == 0 && ok;
    // The rename replaces the old number whole: a reader never sees half a number.
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}
