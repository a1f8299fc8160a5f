// A test program that opens one type at a driver and holds it until its input closes.
// pd_hold VECTOR TYPE (hex bytes, e.g. 8086); prints "handle N" or "error N".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/pd_transport.h"

namespace {
uint8_t area[1600];
uint8_t* ignore(uint16_t ax, uint16_t, uint16_t cx, uint8_t*) {
    return ax == 0 && cx <= sizeof area ? area : nullptr;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pd_hold VECTOR TYPEHEX\n");
        return 2;
    }
    uint8_t vector = uint8_t(std::strtol(argv[1], nullptr, 0));
    std::string hex = argv[2];
    std::vector<uint8_t> type;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        type.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    pd_call_in in;
    in.regs = {uint16_t(PD_ACCESS_TYPE << 8 | 1), 0xFFFF, uint16_t(type.size()), 0};
    in.data = type.data();
    in.data_len = uint16_t(type.size());
    in.receiver = ignore;
    pd_call_out out;
    pd_get_transport().call(vector, in, out);
    if (out.carry)
        std::printf("error %d\n", out.regs.dx >> 8);
    else
        std::printf("handle %d\n", out.regs.ax);
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
