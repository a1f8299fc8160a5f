// Reading the files of a print job in order.
#include "client/print_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/exchange.h"

namespace {

struct input {
    std::string name;
    int fd;
};

class file_source : public print_source {
  public:
    ~file_source() override {
        for (auto& in : inputs_)
            if (in.fd != STDIN_FILENO) close(in.fd);
    }

    bool add(const std::string& name, std::string& err) {
        int fd = STDIN_FILENO;
        if (name != "-") {
            fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                err = "open " + name + ": " + std::strerror(errno);
                return false;
            }
        }
        inputs_.push_back({name == "-" ? "standard input" : name, fd});
        struct stat st;
        if (fstat(fd, &st) != 0) {
            err = "fstat " + name + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            err = "open " + name + ": " + std::strerror(EISDIR);
            return false;
        }
        if (S_ISREG(st.st_mode) && total_ >= 0 && fd != STDIN_FILENO)
            total_ += st.st_size;
        else
            total_ = -1;
        return true;
    }

    ssize_t fill(uint8_t* buf, std::size_t cap, std::string& err) override {
        std::size_t got = 0;
        while (got < cap && current_ < inputs_.size()) {
            ssize_t n = read(inputs_[current_].fd, buf + got, cap - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n == 0) {
                ++current_;
            } else if (errno == EINTR) {
                if (client_stop.load()) break;
            } else {
                err = "read " + inputs_[current_].name + ": " + std::strerror(errno);
                return -1;
            }
        }
        return static_cast<ssize_t>(got);
    }

    long long total() const override { return total_; }

  private:
    std::vector<input> inputs_;
    std::size_t current_ = 0;
    long long total_ = 0;
};

}  // namespace

std::unique_ptr<print_source> open_print_files(const std::vector<std::string>& files,
                                               std::string& err) {
    auto src = std::make_unique<file_source>();
    for (const auto& f : files)
        if (!src->add(f, err)) return nullptr;
    return src;
}
