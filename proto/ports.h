// The printer ports a server serves: always lpt1, lpt2 and lpt3, known everywhere by
// their index 0, 1, 2 (a frame's command code, the query reply's fields, the BIOS
// printer words, the status screen's rows).
#pragma once

inline constexpr int PORT_COUNT = 3;

// A field of a per-port record read by port index, under the name the server has always
// given the per-port variable: `reset_countdown[p]` is `port_table[p].reset_countdown`.
// The record keeps the state; the name only reaches it.
template <auto& Table, auto Field>
struct per_port {
    constexpr auto& operator[](int p) const { return Table[p].*Field; }
};
