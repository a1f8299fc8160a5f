// The printer ports a server serves: always lpt1, lpt2 and lpt3, known everywhere by
// their index 0, 1, 2 (a frame's command code, the query reply's fields, the BIOS
// printer words, the status screen's rows).
#pragma once

inline constexpr int PORT_COUNT = 3;
