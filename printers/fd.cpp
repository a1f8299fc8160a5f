// The descriptor that the USB printer and path backends write through.
#include <unistd.h>

#include <cerrno>

#include "printers/fd.h"

void fd_printer::shut() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

printer_io fd_printer::write(const uint8_t* p, std::size_t n, std::size_t& taken) {
    taken = 0;
    if (fd_ < 0) return printer_io::off;
    for (;;) {
        ssize_t r = ::write(fd_, p, n);
        if (r >= 0) {
            taken = static_cast<std::size_t>(r);
            return r > 0 ? printer_io::ok : printer_io::would_block;
        }
        switch (errno) {
            case EINTR:
                continue;
            case EAGAIN:
                return printer_io::would_block;
            case EPIPE:
                if (keep_on_epipe_) return printer_io::off;
                shut();
                return printer_io::off;
            case ENXIO:
            case ENODEV:
                shut();
                return printer_io::off;
            case ENOSPC:
                // The lp driver says "out of paper" so; on a file it is a full disk.
                return file_ ? printer_io::error : printer_io::paper_out;
            default:
                return printer_io::error;
        }
    }
}
