// A station's attachment to an Ethernet segment: the raw packet socket on a real
// interface, the virtual segment of this machine, a stream hub or a VDE switch, each
// opened by a factory in a header of its own (open_attachment chooses among them).
// `pktdrv` owns one; `lanctl` opens one of its own when it needs no driver.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/station_address.h"

class attachment {
  public:
    virtual ~attachment() = default;
    // Readable (poll POLLIN) while a frame waits.
    virtual int fd() const = 0;
    // Sends one whole frame, header included, as given. False with `err` set on failure.
    virtual bool send(const uint8_t* frame, std::size_t n, std::string& err) = 0;
    // Takes one waiting frame into `buf` without blocking: its length, 0 when none
    // waits, -1 on an error (with `err`). Frames longer than `cap` are dropped whole.
    virtual ssize_t receive(uint8_t* buf, std::size_t cap, std::string& err) = 0;
    virtual station_addr address() const = 0;
    // Changes the station's address (on a real interface, the interface's own).
    virtual bool set_address(const station_addr& a, std::string& err) = 0;

    // A socket of its own for a program that registers `type`: it takes only the frames
    // of that type for this station, and sends on the same medium. -1 with `err` empty:
    // the medium has none, frames go through the driver; -1 with `err` set: it failed.
    virtual int station_socket(const uint8_t* type, std::size_t type_len, std::string& err) {
        (void)type;
        (void)type_len;
        err.clear();
        return -1;
    }
    // Where the program addresses what it sends on its socket: the segment's directory;
    // empty where the socket sends a frame as it is (an interface).
    virtual std::string station_socket_route() const { return {}; }
    // A station socket whose handle was released: the program may keep its copy, which
    // must hear nothing from now on. The caller closes its own copy afterwards.
    virtual void silence_station_socket(int fd) { (void)fd; }
    // From now on frames reach only the station sockets: fd() never becomes readable.
    virtual void mute() {}
    // Our own socket takes only the frames of `type` for this station, filtered in the
    // kernel (a program that joins the medium itself). False with `err` set on failure.
    virtual bool take_only(const uint8_t* type, std::size_t type_len, std::string& err) {
        (void)type;
        (void)type_len;
        (void)err;
        return true;
    }
};
