// The parallel printer engine: port tests and the two output pumps.
//
// Ports 0, 1, 2 are lpt1, lpt2, lpt3. The main loop decides which buffer each port
// prints (`print_ptr`, `print_left`: -1 idle, 0 done, > 0 bytes still to send) and runs
// one pump, which sends bytes until its work is done or soon after `attention` is set.
// The registers (data, status at base + 1, control at base + 2) belong to the printer
// backend chosen for the port; `lpt_status_port`, `print_ptr` and `print_left` are
// fields of the port's printer record (printers/printer.h), which owns what a port is
// fed.
#pragma once

#include <cstdint>

#include "printers/printer.h"
#include "proto/ports.h"

void lpt_load_ports();
uint16_t lpt_write_byte(uint16_t port, uint16_t byte);  // non-zero: sent
uint16_t lpt_init(uint16_t port);                       // 1 usable
uint16_t lpt_ready(uint16_t port);
uint16_t lpt_paper_out(uint16_t port);
void lpt_pump_all();
void lpt_pump_one();
