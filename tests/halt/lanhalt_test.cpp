// lanhalt in-process over the fake driver: arguments, order of calls, messages.
#include "halt/lanhalt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_driver.h"
#include "net/pkt_buffer.h"
#include "pc/heap.h"
#include "pc/pic_masks.h"
#include "pc/std_output.h"

namespace {

// Calls lanhalt_main inside the test process with a fake_driver in place of a real one, then
// checks the printed text, the driver calls recorded by the fake, and the interrupt masks. Output
// arrives through capture, a plain function, which is why the text is kept in a variable at file
// level. Queues, heap, masks and output sink are global to the process and outlive a call of
// lanhalt_main, so reset() has to come before each simulated program start.
std::string captured;
void capture(const char* text, std::size_t n) {
    captured.append(text, n);
}

// The bytes in the order the open passes them to the driver; the refusal test holds this same type
// so that the open collides with it.
const uint8_t SERVICE_TYPE[2] = {0x80, 0x86};

class Lanhalt : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    // A fresh program start: empty queues, a small heap, a new driver.
    void reset() {
        // Destroys the old fake before the new one is built. Assignment alone would construct the
        // new one first and run the old one's destructor last.
        drv_.reset();
        drv_ = std::make_unique<fake_driver>();
        free_list = {};
        receive_queue = {};
        // Room for four buffers, the count the call-order test expects on the free list.
        heap_init(4, sizeof(pkt_buffer));
        // Masks all sixteen lines again, so a line found unmasked was enabled by the run under
        // test.
        pc_pic_reset();
        captured.clear();
        out_set_sink(capture);
        drv_->name = "NE2000";
    }
    void TearDown() override {
        out_set_sink(nullptr);
        drv_.reset();
    }

    // Takes the arguments by value, so argv points at writable copies that live through the call.
    // The program name is inserted before the pointers are taken, as inserting moves the strings.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "lanhalt");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return lanhalt_main(static_cast<int>(args.size()), argv.data());
    }
    std::vector<uint8_t> functions() const {
        std::vector<uint8_t> f;
        for (const auto& c : drv_->calls) f.push_back(c.function);
        return f;
    }

    std::unique_ptr<fake_driver> drv_;
    fake_driver& drv() { return *drv_; }
};

// The lines left unmasked at the two interrupt controllers.
std::vector<uint16_t> unmasked() {
    std::vector<uint16_t> lines;
    uint16_t masks = static_cast<uint16_t>(pc_inb(PIC2_MASK_PORT) << 8 | pc_inb(PIC1_MASK_PORT));
    for (uint16_t line = 0; line < 16; ++line)
        if (!(masks & (1u << line))) lines.push_back(line);
    return lines;
}

const std::vector<uint8_t> AA_ADDRESS = {0xAA, 0x00, 0x04, 0x00, 0x12, 0x34};

// The line number comes from at most two digits, so "123" gives 12, while 0 and values above 15
// enable nothing. An address is six pairs of hex digits separated by '-' or ':', even mixed, and
// text after it is ignored. A malformed one is reported; one starting with a zero byte is skipped
// without a message. None of these stops the removal.
TEST_F(Lanhalt, Arguments) {
    struct {
        std::vector<std::string> args;
        std::vector<uint16_t> lines;   // given to pic_unmask
        std::vector<uint8_t> address;  // given to set_address; empty: not called
        bool bad_address;
    } cases[] = {
        {{}, {}, {}, false},
        {{"5"}, {5}, {}, false},
        {{"10"}, {10}, {}, false},
        {{"15"}, {15}, {}, false},
        {{"0"}, {}, {}, false},
        {{"123"}, {12}, {}, false},
        {{"99"}, {}, {}, false},
        {{"16"}, {}, {}, false},
        {{"/1"}, {}, {}, false},  // unchecked digits: 10 * -1 + 1, no line
        {{""}, {}, {}, false},
        {{"5", "aa-00-04-00-12-34"}, {5}, AA_ADDRESS, false},
        {{"0", "AA:00:04:00:12:34"}, {}, AA_ADDRESS, false},
        {{"0", "aA:00-04:00-12:34 and more"}, {}, AA_ADDRESS, false},
        {{"0", "aa.00.04.00.12.34"}, {}, {}, true},
        {{"0", "aa-00-04-00-12-34"}, {}, AA_ADDRESS, false},
        {{"3", "aa-00-04"}, {3}, {}, true},
        {{"0", "aa-00-04-00-12-3"}, {}, {}, true},
        {{"0", ""}, {}, {}, true},
        {{"0", "00-12-34-56-78-9a"}, {}, {}, false},  // first byte zero: never set
    };
    for (const auto& c : cases) {
        std::string trace;
        // The brackets make an empty argument visible as [].
        for (const auto& a : c.args) trace += "[" + a + "] ";
        SCOPED_TRACE(trace);
        // SetUp runs once for the whole table, so each row needs its own fresh start. The
        // reference is taken afterwards because reset() replaces the fake.
        reset();
        fake_driver& d = drv();
        EXPECT_EQ(run(c.args), 1);
        EXPECT_EQ(unmasked(), c.lines);
        if (c.address.empty()) {
            EXPECT_TRUE(d.addresses_set.empty());
        } else {
            ASSERT_EQ(d.addresses_set.size(), 1u);
            EXPECT_EQ(d.addresses_set[0], c.address);
        }
        EXPECT_EQ(captured, std::string(c.bad_address ? "Bad decnet address.\n" : "") +
                                "Driver NE2000 removed from core.");
        EXPECT_EQ(d.terminated.size(), 1u);
    }
}

TEST_F(Lanhalt, CallsInOrderOnTheReleasedHandle) {
    // A distinctive handle, so that the release and the terminate are seen to use the one the open
    // returned.
    drv().next_handle = 7;
    EXPECT_EQ(run({"5", "aa-00-04-00-12-34"}), 1);
    // The type is released before the address is set and the driver terminated. The first
    // PD_DRIVER_INFO belongs to pd_open, the second fetches the name for the final message.
    EXPECT_EQ(functions(), (std::vector<uint8_t>{PD_DRIVER_INFO, PD_ACCESS_TYPE, PD_DRIVER_INFO,
                                                 PD_RELEASE_TYPE, PD_SET_ADDRESS, PD_TERMINATE}));
    EXPECT_EQ(drv().type_bytes, (std::vector<uint8_t>{0x80, 0x86}));
    EXPECT_EQ(drv().released, std::vector<uint16_t>{7});
    EXPECT_EQ(drv().terminated, std::vector<uint16_t>{7});
    // Index 4 is PD_SET_ADDRESS in the list above; cx carries the address length.
    EXPECT_EQ(drv().calls[4].regs.cx, 6);
    // The pool was filled before the type was opened, from all the heap gave.
    EXPECT_EQ(queue_count(&free_list), 4);
}

TEST_F(Lanhalt, NoDriver) {
    drv().vectors.clear();
    EXPECT_EQ(run({"5", "aa-00-04-00-12-34"}), 1);
    EXPECT_EQ(captured, "No network driver to stop.");
    EXPECT_TRUE(drv().calls.empty());
    EXPECT_TRUE(unmasked().empty());
    EXPECT_EQ(queue_count(&free_list), 0) << "filled the pool without a driver";
}

TEST_F(Lanhalt, RefusesWhileAnotherProgramHoldsTheType) {
    drv().hold_type(SERVICE_TYPE);
    // The bad address draws no message here: the refusal comes before the address is dealt with.
    EXPECT_EQ(run({"5", "bad"}), LANHALT_NO_ACCESS);
    EXPECT_EQ(captured,
              "Error : type_inuse\n"
              "Cannot make connection with server.\n"
              "Probably redirect is currently loaded.\n"
              "Unload with  'redirect off'");
    // Nothing follows the refused open: no release, as no handle was given, and no terminate.
    EXPECT_EQ(functions(), (std::vector<uint8_t>{PD_DRIVER_INFO, PD_ACCESS_TYPE}));
    EXPECT_TRUE(unmasked().empty());
    EXPECT_TRUE(drv().addresses_set.empty());
}

TEST_F(Lanhalt, FailedTerminateIsNotReportedAsRemoval) {
    drv().fail(PD_TERMINATE, CANT_TERMINATE);
    EXPECT_EQ(run({"5"}), LANHALT_NOT_REMOVED);
    EXPECT_EQ(captured, "Error : cant_terminate\n");
    EXPECT_TRUE(unmasked().empty()) << "enabled the line of a driver still resident";
    // The release comes before the terminate, so a driver that stays resident is not left with the
    // type held.
    EXPECT_EQ(drv().released.size(), 1u);
}

TEST_F(Lanhalt, FailedSetAddressIsReportedAndRemovalGoesOn) {
    drv().fail(PD_SET_ADDRESS, CANT_SET);
    EXPECT_EQ(run({"5", "aa-00-04-00-12-34"}), 1);
    EXPECT_EQ(captured, "Error : cant_set\nDriver NE2000 removed from core.");
    EXPECT_EQ(drv().terminated.size(), 1u);
    EXPECT_EQ(unmasked(), std::vector<uint16_t>{5});
}

TEST_F(Lanhalt, DriverInfoFailingAfterTheOpenNamesAnUnknownDriver) {
    // The last argument lets one call through before the failure starts, so the open works and
    // only the later query for the name fails.
    drv().fail(PD_DRIVER_INFO, BAD_COMMAND, true, 1);  // pd_open's call still succeeds
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(captured, "Driver unknown removed from core.");
    EXPECT_EQ(drv().terminated.size(), 1u);
}

}  // namespace
