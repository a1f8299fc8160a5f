// A parallel port through ppdev: the data, status and control registers as they are.
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "printers/backends.h"

namespace {

constexpr useconds_t INIT_PULSE_US = 100;  // µs the INIT line is held low; printers need 50

class ppdev_printer final : public register_printer {
  public:
    explicit ppdev_printer(int fd) : fd_(fd) {}
    ~ppdev_printer() override {
        ioctl(fd_, PPRELEASE);
        close(fd_);
    }


    void write_data(uint8_t v) override { ioctl(fd_, PPWDATA, &v); }
    uint8_t read_status() override {
        unsigned char v = 0;
        // A port that stops answering reads as off line: busy, not selected.
        if (ioctl(fd_, PPRSTATUS, &v) < 0) return 0;
        return v;
    }
    void write_control(uint8_t v) override { ioctl(fd_, PPWCONTROL, &v); }

    void init_pulse() override {
        write_control(0x08);
        usleep(INIT_PULSE_US);
        write_control(0x0C);
    }

  private:
    int fd_;
};

}  // namespace

std::unique_ptr<printer_backend> printer_open_ppdev(const std::string& dev, std::string& err) {
    int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        err = "open " + dev + ": " + std::strerror(errno);
        return nullptr;
    }
    if (ioctl(fd, PPCLAIM) < 0) {
        err = "ioctl PPCLAIM " + dev + ": " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    auto p = std::make_unique<ppdev_printer>(fd);
    // The strobe is ours to pulse: strobe off, not initialise, select, no interrupt.
    p->write_control(0x0C);
    return p;
}
