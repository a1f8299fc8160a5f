// The listening socket of the vector that the driver serves, in the driver directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct vector_socket {
    int fd = -1;
    uint8_t vector = 0;
    std::string path;
    ino_t ino = 0;
    gid_t group = gid_t(-1);  // the driver directory's group when it may enter, else -1
    std::string warning;      // for the start-up: the group cannot reach the socket
};

// Binds and listens at `vector`, or at the first free one of 0x60..0x7F when it is 0.
// A socket that a dead driver left is taken over; a served one is an error.
bool open_vector(uint8_t vector, vector_socket& v, std::string& err);

// Closes it and removes its socket, unless another driver has taken its place meanwhile.
void close_vector(vector_socket& v);
