// A USB printer (/dev/usb/lpN): non-blocking writes, status lines from the device.
#include <fcntl.h>
#include <linux/lp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "printers/backends.h"
#include "printers/fd.h"

namespace {

class usblp_printer final : public fd_printer {
  public:
    explicit usblp_printer(std::string dev) : fd_printer(false), dev_(std::move(dev)) {}

    printer_io open() override {
        shut();
        fd_ = ::open(dev_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = errno;
            return printer_io::off;  // unplugged: back when it is plugged in again
        }
        return printer_io::ok;
    }

    // The port status byte the printer reports, in the parallel port's bits.
    printer_io check() override {
        if (fd_ < 0) return printer_io::off;
        int st = 0;
        if (ioctl(fd_, LPGETSTATUS, &st) < 0) {
            if (errno == ENODEV) {
                shut();
                return printer_io::off;
            }
            return printer_io::ok;  // a printer that cannot say is taken as it writes
        }
        if (st & LP_POUTPA) return printer_io::paper_out;
        if (!(st & LP_PSELECD) || !(st & LP_PERRORP)) return printer_io::error;
        return printer_io::ok;
    }

  private:
    std::string dev_;
};

}  // namespace

std::unique_ptr<printer_backend> printer_open_usblp(const std::string& dev, std::string& err) {
    auto p = std::make_unique<usblp_printer>(dev);
    if (p->open() != printer_io::ok) {
        err = "open " + dev + ": " + std::strerror(p->error());
        return nullptr;
    }
    return p;
}
