// A machine shared with another user, in small: in a mount namespace of the test's own,
// a tmpfs with a sticky world-writable directory (as /tmp), a world-writable one without
// the sticky bit, and a plain one holding a root-only file, the victim. The other user
// is nobody; what "they" plant, root makes and gives to them. Needs root.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace shared {

namespace fs = std::filesystem;

inline uid_t other_user() {
    const passwd* p = getpwnam("nobody");
    return p ? p->pw_uid : 65534;
}

class machine {
  public:
    // Empty when it stands, else why it cannot be made here.
    std::string make() {
        if (geteuid() != 0) return "needs root: a mount namespace and files of another user";
        char t[] = "/tmp/tv-shared-XXXXXX";
        if (!mkdtemp(t)) return std::strerror(errno);
        top = t;
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("no mount namespace: ") + std::strerror(errno);
        }
        if (mount("tmpfs", top.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
            return std::string("no tmpfs: ") + std::strerror(errno);
        mounted_ = true;
        sticky = top / "tmp";
        open = top / "drop";
        plain = top / "root";
        for (const fs::path& d : {sticky, open, plain}) fs::create_directory(d);
        chmod(sticky.c_str(), 01777);
        chmod(open.c_str(), 0777);
        victim = plain / "victim";
        write(victim, VICTIM_TEXT, 0600);
        return {};
    }
    ~machine() {
        if (mounted_) umount2(top.c_str(), MNT_DETACH);
        if (!top.empty()) rmdir(top.c_str());
    }

    // A link at `at` to `to`, of user `uid`.
    static void plant_link(const fs::path& at, const fs::path& to, uid_t uid) {
        fs::remove(at);
        fs::create_symlink(to, at);
        if (lchown(at.c_str(), uid, uid) != 0) std::abort();
    }
    // A file of user `uid` with `text`, at `mode` exactly.
    static void plant_file(const fs::path& at, const std::string& text, uid_t uid, mode_t mode) {
        write(at, text, mode);
        if (chown(at.c_str(), uid, uid) != 0 || chmod(at.c_str(), mode) != 0) std::abort();
    }
    static std::string read(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
    }

    static constexpr const char* VICTIM_TEXT = "root:only-root-may-read-this\n";
    fs::path top, sticky, open, plain, victim;

  private:
    static void write(const fs::path& p, const std::string& text, mode_t mode) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) std::abort();
        fchmod(fd, mode);
        close(fd);
    }
    bool mounted_ = false;
};

}  // namespace shared
