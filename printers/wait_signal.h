// What a byte printer whose data goes to a worker thread gives the main loop to sleep on
// (its wait_fd()): an eventfd whose counter is filled while the main thread must wait, so
// that it is not writable, and emptied when the worker has room or news for it. Used
// under the mutex the printer and its worker share; the descriptor goes with the record.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

struct wait_signal {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bool raised = false;

    wait_signal() = default;
    wait_signal(const wait_signal&) = delete;
    wait_signal& operator=(const wait_signal&) = delete;
    ~wait_signal() {
        if (fd >= 0) close(fd);
    }

    // The main thread is to wait: the descriptor stops being writable.
    void raise() {
        if (raised) return;
        uint64_t v = 0xfffffffffffffffeULL;  // the largest count an eventfd holds
        if (write(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) raised = true;
    }
    // The main thread may go on: the descriptor is writable again.
    void lower() {
        if (!raised) return;
        uint64_t v;
        if (read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) raised = false;
    }
};
