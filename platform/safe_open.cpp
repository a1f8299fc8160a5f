// The path walk of safe_open: one name at a time, each link checked against the
// directory it lies in before its text is followed.
#include "platform/safe_open.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace {

constexpr int MAX_LINKS = 40;  // as the kernel's own walk
constexpr int MAX_RACES = 4;   // creations lost to a name that came and went

// Closes on leaving the scope.
struct owned_fd {
    int fd = -1;
    explicit owned_fd(int f) : fd(f) {}
    ~owned_fd() {
        int e = errno;  // a failure's errno outlives the descriptors closed after it
        if (fd >= 0) close(fd);
        errno = e;
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    void reset(int f) {
        if (fd >= 0) close(fd);
        fd = f;
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

int failed(std::string& err, int e, const std::string& text = {}) {
    err = text.empty() ? std::strerror(e) : text;
    errno = e;
    return -1;
}

void split_into(const std::string& text, std::deque<std::string>& parts) {
    std::deque<std::string> ahead;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t slash = text.find('/', at);
        if (slash == std::string::npos) slash = text.size();
        if (slash > at) ahead.push_back(text.substr(at, slash - at));
        at = slash + 1;
    }
    parts.insert(parts.begin(), ahead.begin(), ahead.end());
}

std::string joined(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Where the walk stands: a directory's descriptor and its name as walked, for the texts.
struct place {
    owned_fd dir{-1};
    std::string name;  // empty: the working directory
    void root() {
        dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        name = "/";
    }
};

// Whether the link `link` (a descriptor of the link itself) in `at` may be followed;
// else the reason in `err`.
bool may_follow(const place& at, int link, const std::string& link_name, std::string& err) {
    struct stat d, l;
    if (fstat(at.dir.fd, &d) != 0 || fstat(link, &l) != 0) {
        err = std::strerror(errno);
        return false;
    }
    if (!(d.st_mode & S_IWOTH) || l.st_uid == geteuid() || l.st_uid == d.st_uid) return true;
    err = link_name + " is a link of user " + std::to_string(l.st_uid) +
          " in the world-writable directory " + (at.name.empty() ? "." : at.name) +
          "; not followed";
    return false;
}

bool in_proc(int dir) {
    struct statfs s;
    return fstatfs(dir, &s) == 0 && s.f_type == PROC_SUPER_MAGIC;
}

// An existing regular file or FIFO: ours, and narrowed to `mode`; else refused.
bool fit_existing(int fd, mode_t mode, std::string& err) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return true;
    if (st.st_uid != geteuid()) {
        err = "belongs to user " + std::to_string(st.st_uid) + ", not to this one";
        errno = EACCES;
        return false;
    }
    // A second name is how a root-only file is planted where no link may be: a hard
    // link made while fs.protected_hardlinks is off.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        err = "has " + std::to_string(st.st_nlink) + " names (hard links); not written to";
        errno = EACCES;
        return false;
    }
    mode_t now = st.st_mode & 07777;
    if ((now & ~mode) != 0 && fchmod(fd, now & mode) != 0) {
        err = std::string("chmod: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

int safe_open(const std::string& path, int flags, mode_t mode, std::string& err) {
    if (path.empty()) return failed(err, ENOENT);
    place at;
    if (path[0] == '/') {
        at.root();
    } else {
        at.dir.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (at.dir.fd < 0) return failed(err, errno);
    std::deque<std::string> parts;
    split_into(path, parts);
    if (parts.empty()) return failed(err, EISDIR);  // "/" itself

    const int open_flags = (flags & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_CLOEXEC;
    int links = 0;
    int races = 0;
    while (!parts.empty()) {
        std::string name = parts.front();
        parts.pop_front();
        bool last = parts.empty();
        std::string shown = joined(at.name, name);
        owned_fd fd(-1);
        bool created = false;
        if (last) {
            if (flags & O_CREAT) {
                // O_EXCL follows no link: a name that exists is looked at below.
                fd.reset(openat(at.dir.fd, name.c_str(), open_flags | O_CREAT | O_EXCL | O_NOFOLLOW,
                                mode));
                created = fd.fd >= 0;
                if (!created && (errno != EEXIST || (flags & O_EXCL))) return failed(err, errno);
            }
            if (!created) fd.reset(openat(at.dir.fd, name.c_str(), open_flags | O_NOFOLLOW));
            if (fd.fd < 0 && errno == ENOENT && (flags & O_CREAT) && ++races < MAX_RACES) {
                parts.push_front(name);  // removed between the two opens: create it again
                continue;
            }
            if (fd.fd < 0 && errno != ELOOP) return failed(err, errno);
        } else {
            fd.reset(openat(at.dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (fd.fd < 0) return failed(err, errno);
        }
        // A link: ELOOP from the last name, or a descriptor of the link itself.
        struct stat st {};
        if (fd.fd >= 0 && fstat(fd.fd, &st) != 0) return failed(err, errno);
        if (fd.fd < 0 || S_ISLNK(st.st_mode)) {
            owned_fd link(fd.fd >= 0
                              ? fd.release()
                              : openat(at.dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (link.fd < 0) return failed(err, errno);
            if (fstat(link.fd, &st) != 0) return failed(err, errno);
            if (!S_ISLNK(st.st_mode)) return failed(err, ELOOP);
            std::string why;
            if (!may_follow(at, link.fd, shown, why)) return failed(err, EACCES, why);
            if (++links > MAX_LINKS) return failed(err, ELOOP);
            if (in_proc(at.dir.fd)) {
                // An open file's link: the kernel knows where it leads. The file was
                // handed to us (a redirection), so it is taken as it is.
                if (last) {
                    fd.reset(openat(at.dir.fd, name.c_str(), open_flags));
                    if (fd.fd < 0) return failed(err, errno);
                    return fd.release();
                }
                fd.reset(openat(at.dir.fd, name.c_str(), O_PATH | O_CLOEXEC));
                if (fd.fd < 0) return failed(err, errno);
                at.dir.reset(fd.release());
                at.name = shown;
                continue;
            }
            char target[4096];
            ssize_t n = readlinkat(link.fd, "", target, sizeof target);
            if (n < 0) return failed(err, errno);
            if (n == static_cast<ssize_t>(sizeof target)) return failed(err, ENAMETOOLONG);
            std::string text(target, static_cast<std::size_t>(n));
            if (text.empty()) return failed(err, ENOENT);
            if (text[0] == '/') at.root();
            if (at.dir.fd < 0) return failed(err, errno);
            split_into(text, parts);
            if (parts.empty()) return failed(err, EISDIR);
            continue;
        }
        if (!last) {
            at.dir.reset(fd.release());
            at.name = shown;
            continue;
        }
        std::string why;
        if (created) {
            if (fchmod(fd.fd, mode) != 0)
                return failed(err, errno, std::string("chmod: ") + std::strerror(errno));
        } else if (!fit_existing(fd.fd, mode, why)) {
            return failed(err, errno, why);
        }
        if ((flags & O_TRUNC) && S_ISREG(st.st_mode) && ftruncate(fd.fd, 0) != 0)
            return failed(err, errno);
        return fd.release();
    }
    return failed(err, ENOENT);
}
