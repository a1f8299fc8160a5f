// The gathering backends over one non-blocking descriptor (USB printer, any path).
#pragma once

#include "printers/backend.h"

// The gathering backends over one non-blocking descriptor (USB printer, any path): the
// descriptor, its close, and a write() told as a printer state. `file`: a regular file,
// where a full disk is an error rather than paper out.
class fd_printer : public byte_printer {
  public:
    ~fd_printer() override { shut(); }
    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override;
    int wait_fd() const override { return fd_; }
    // errno of the last open that failed.
    int error() const { return error_; }

  protected:
    explicit fd_printer(bool file) : file_(file) {}
    void shut();

    int fd_ = -1;
    int error_ = 0;
    // A FIFO's write end stays open when its last reader goes: closing it would throw
    // away what the pipe holds, which the next reader is to get.
    bool keep_on_epipe_ = false;

  private:
    bool file_;
};
