// The client through the packet driver binding, against the fake driver.
#include "client/driver_link.h"

#include <gtest/gtest.h>

#include "fakes/fake_driver.h"
#include "pc/std_output.h"
#include "proto/frame.h"

namespace {

// Two drivers are installed and only the one at 0x63 is asked for, so every recorded call must
// carry that vector; a link that went on to probe 0x60 would fail the loop over the calls.
TEST(DriverLink, OpensTheServiceTypeAtTheGivenVector) {
    fake_driver drv;
    drv.vectors.clear();
    drv.vectors[0x60] = fake_driver::driver_greeting();
    drv.vectors[0x63] = fake_driver::driver_greeting();
    drv.station = {0x02, 0, 0, 0, 0, 0x42};
    std::string err;
    {
        // The link lives in this inner block so that its destructor has run by the time the
        // released types are counted.
        auto link = open_driver_link(0x63, err);
        ASSERT_TRUE(link) << err;
        EXPECT_EQ(link->address(), (station_addr{0x02, 0, 0, 0, 0, 0x42}));
        EXPECT_EQ(drv.type_bytes, (std::vector<uint8_t>{0x80, 0x86}));
        for (const auto& c : drv.calls) EXPECT_EQ(c.vector, 0x63) << int(c.function);

        uint8_t frame[FRAME_MIN] = {0x02, 0, 0, 0, 0, 0x01};
        ASSERT_TRUE(link->send(frame, sizeof frame, err)) << err;
        ASSERT_EQ(drv.sent.size(), 1u);
        EXPECT_EQ(drv.sent[0].size(), FRAME_MIN);

        uint8_t got[FRAME_MAX];
        // Zero means that no frame is waiting, which is not an error. The same check after the
        // injected frame has been read shows that it is handed out once.
        EXPECT_EQ(link->receive(got, sizeof got, err), 0);
        frame[OFF_CMD] = ACK;
        ASSERT_TRUE(drv.inject(frame, sizeof frame));
        link->wait(1000);
        ASSERT_EQ(link->receive(got, sizeof got, err), static_cast<ssize_t>(sizeof frame));
        EXPECT_EQ(got[OFF_CMD], ACK);
        EXPECT_EQ(link->receive(got, sizeof got, err), 0);
    }
    EXPECT_EQ(drv.released.size(), 1u) << "the type is released with the link";
}

TEST(DriverLink, NoDriverAtTheVector) {
    fake_driver drv;
    std::string err;
    EXPECT_FALSE(open_driver_link(0x61, err));
    EXPECT_NE(err.find("no packet driver at vector 0x61"), std::string::npos) << err;
}

// The sink has no parameter for state of its own, so it collects text here. Each case clears it
// before opening a link.
std::string printed;
void print_sink(const char* text, std::size_t n) {
    printed.append(text, n);
}

// lanctl words the driver's refusals itself, from their codes; nothing is printed.
TEST(DriverLink, RefusalsAreWordedFromTheirCodes) {
    struct {
        uint8_t function;
        uint8_t code;
        const char* says;
    } cases[] = {
        {PD_ACCESS_TYPE, TYPE_INUSE,
         "access_type at 0x60: type_inuse (another program of this station uses the print "
         "service)"},
        {PD_ACCESS_TYPE, NO_SPACE, "access_type at 0x60: no_space"},
        {PD_DRIVER_INFO, NO_INTERFACE, "driver_info at 0x60: no_interface"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        // A fresh driver for each case keeps one scripted failure, and the call counts, from
        // reaching the next.
        fake_driver drv;
        drv.fail(c.function, c.code);
        printed.clear();
        out_set_sink(print_sink);
        std::string err;
        EXPECT_FALSE(open_driver_link(0x60, err));
        out_set_sink(nullptr);
        EXPECT_EQ(err, c.says);
        EXPECT_EQ(printed, "");
        // When driver_info is refused the open must stop there: access_type is then called 0
        // times, against 1 when it is itself the call that fails.
        EXPECT_EQ(drv.count(PD_ACCESS_TYPE), c.function == PD_ACCESS_TYPE ? 1 : 0);
    }
}

TEST(DriverLink, TypeHeldByAnotherProgram) {
    fake_driver drv;
    const uint8_t type[2] = {0x80, 0x86};
    // Here the refusal comes from a type that is really taken in the fake, not from a scripted
    // code.
    drv.hold_type(type);
    std::string err;
    EXPECT_FALSE(open_driver_link(0x60, err));
    EXPECT_NE(err.find("type_inuse (another program"), std::string::npos) << err;
}

}  // namespace
