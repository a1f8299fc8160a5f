// Fake printers behind the ports, and a clean engine around each test.
#pragma once

#include <gtest/gtest.h>

#include "lpt/lpt.h"
#include "platform/attention.h"
#include "printers/printer.h"
#include "fakes/printer_fake.h"

class LptTest : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }

    static void clear() {
        for (int i = 0; i < 3; ++i) {
            printer_install(i, nullptr);
            print_left[i] = -1;
            print_ptr[i] = nullptr;
        }
        lpt_load_ports();
        attention.store(0);
    }

    // Fakes on the ports given, the others absent; the engine reads the port addresses.
    std::array<printer_fake*, 3> fakes(std::initializer_list<int> ports) {
        std::array<printer_fake*, 3> f{};
        for (int p : ports) f[p] = printer_install_fake(p);
        lpt_load_ports();
        return f;
    }

    void load(int port, uint8_t* data, int16_t n) {
        print_ptr[port] = data;
        print_left[port] = n;
    }
};
