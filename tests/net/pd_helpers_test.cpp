// The helper routines: opening the type, error texts, address text, the printers.
#include "net/pd_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "fakes/fake_driver.h"
#include "net/pd.h"
#include "net/pkt_buffer.h"
#include "pc/std_output.h"

namespace {

std::string captured;
// The length is given separately, so the text is appended by count and needs no terminator.
void capture(const char* text, std::size_t n) {
    captured.append(text, n);
}

class Output : public ::testing::Test {
  protected:
    void SetUp() override {
        captured.clear();
        out_set_sink(capture);
    }
    void TearDown() override { out_set_sink(nullptr); }
    // A new fake for each test, so its list of calls starts empty and no failure set by one test
    // reaches another.
    fake_driver drv;
};

TEST(ErrorName, TheSixteenTexts) {
    const char* expect[16] = {"success",   "bad_handle", "no_class",     "no_type",
                              "no_number", "bad_type",   "no_multicast", "cant_terminate",
                              "bad_mode",  "no_space",   "type_inuse",   "bad_command",
                              "cant_send", "cant_set",   "bad_address",  "no_interface"};
    // The place in the array is the error code, so the order of the texts matters.
    for (uint16_t c = 0; c < 16; ++c) EXPECT_STREQ(pd_error_name(c), expect[c]);
}

TEST(ErrorName, CodesAboveFifteenGetTextsOfTheirOwn) {
    std::set<std::string> known;
    for (uint16_t c = 0; c < 16; ++c) known.insert(pd_error_name(c));
    // 256 is in the list because a code cut to its low byte would become 0 and borrow "success".
    for (uint16_t c : {16, 17, 200, 255, 256, 0xFFFF}) {
        const char* t = pd_error_name(c);
        ASSERT_NE(t, nullptr);
        EXPECT_GT(std::strlen(t), 0u);
        EXPECT_EQ(known.count(t), 0u) << c << " borrowed a known code's text";
    }
    EXPECT_STREQ(pd_error_name(37), "error_37");
    // Both texts are fetched before they are compared, so a single buffer shared by all unknown
    // codes would make them equal and fail here.
    EXPECT_STRNE(pd_error_name(16), pd_error_name(17));
}

TEST(AddrToText, LowerCaseHexPairs) {
    struct {
        uint8_t a[6];
        const char* text;
    } cases[] = {
        {{0x02, 0x60, 0x8C, 0x65, 0x19, 0x78}, "02:60:8c:65:19:78"},
        {{0, 0, 0, 0, 0, 0}, "00:00:00:00:00:00"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "ff:ff:ff:ff:ff:ff"},
        {{0xA0, 0x0B, 0x10, 0x01, 0xCD, 0xEF}, "a0:0b:10:01:cd:ef"},
    };
    for (const auto& c : cases) {
        // Seventeen characters and the terminator. The filler shows whether the routine writes the
        // terminator itself.
        char text[18];
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(addr_to_text(c.a, text), 1);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(TextToAddr, Cases) {
    const uint8_t want[6] = {0x02, 0x60, 0x8C, 0x65, 0x19, 0x78};
    struct {
        const char* text;
        uint16_t result;
        int bytes_stored;  // leading bytes of `want` that must have been stored
    } cases[] = {
        {"02-60-8C-65-19-78", 1, 6},
        {"02:60:8c:65:19:78", 1, 6},
        {"02:60-8c:65-19:78", 1, 6},
        {"02:60:8c:65:19:78 and more", 1, 6},
        {"02.60.8c.65.19.78", 0, 1},
        {"02-60", 0, 2},
        {"02:60:8c:65:19:7", 0, 5},  // 16 characters
        {"02:60:8c:65:19:", 0, 5},
        {"02:60:8c:65:19", 0, 5},
        {"0", 0, 0},
        {"", 0, 0},
    };
    // Conversion goes pair by pair and stores each byte as it goes, so a failure can leave the
    // first bytes changed. "02.60..." stores 0x02 before the bad separator stops it, and
    // "02:60:8c:65:19:7" stores five bytes before the half pair. Callers must not use the output
    // when the result is 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The text sits at the very end of its own allocation, so a read past its
        // terminator is caught by the sanitizer build.
        std::size_t n = std::strlen(c.text) + 1;
        std::unique_ptr<char[]> text(new char[n]);
        std::memcpy(text.get(), c.text, n);
        // 0xEE occurs nowhere in `want`, so an untouched byte can be told from a stored one.
        uint8_t got[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(text_to_addr(text.get(), got), c.result);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], i < c.bytes_stored ? want[i] : 0xEE) << i;
    }
}

// A result of 1 speaks only for the shape of the text, pairs with separators between them; it does
// not mean that the digits were hexadecimal.
TEST(TextToAddr, DigitsAreNotCheckedButConverted) {
    uint8_t got[6];
    // 'g' counts 16 and 'z' 35, '/' -1: kept to eight bits.
    ASSERT_EQ(text_to_addr("g0:0z:AF:aF:0/:00", got), 1);
    EXPECT_EQ(got[0], 0x00);  // 16*16 + 0 = 256
    EXPECT_EQ(got[1], 35);
    EXPECT_EQ(got[2], 0xAF);
    EXPECT_EQ(got[3], 0xAF);
    EXPECT_EQ(got[4], 0xFF);  // 0*16 - 1
}

// The output form of addr_to_text, lower case with colons, has to stay among the forms
// text_to_addr accepts.
TEST(TextToAddr, RoundTripsWithAddrToText) {
    const uint8_t a[6] = {0x00, 0x1B, 0x2C, 0xD3, 0xE4, 0xF5};
    char text[18];
    addr_to_text(a, text);
    uint8_t back[6] = {};
    ASSERT_EQ(text_to_addr(text, back), 1);
    EXPECT_EQ(std::memcmp(a, back, 6), 0);
}

TEST(StrUpper, OnlyAsciiLowerCaseChanges) {
    // The characters '`' and '{' stand directly beside 'a' and 'z', and '@' directly before 'A',
    // so a range that is off by one shows. The bytes 0xE4 and 0xFC are above ASCII and must stay
    // as they are.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"hp laser2", "HP LASER2"}, {"", ""}, {"az{`@AZ", "AZ{`@AZ"}, {"\xE4x\xFC", "\xE4X\xFC"}};
    for (const auto& c : cases) {
        // The routine changes the text in place, so it gets a writable copy; a string literal must
        // not be modified.
        std::string s = c.in;
        // The result is the pointer that was passed in, which lets a caller use the call inside an
        // expression.
        EXPECT_EQ(str_upper(s.data()), s.data());
        EXPECT_EQ(s, c.out);
    }
}

TEST_F(Output, PrintAddrWritesExactlySeventeenCharacters) {
    const uint8_t a[6] = {0x02, 0x60, 0x8C, 0x65, 0x19, 0x78};
    EXPECT_EQ(print_addr(a), 1);
    // No line end follows the address, so a caller can continue on the same line.
    EXPECT_EQ(captured, "02:60:8c:65:19:78");
    EXPECT_EQ(captured.size(), 17u);
}

TEST_F(Output, OpenRegistersServiceTypeWithDriverInfoValues) {
    // The three values differ, so a mix-up between class, type and number shows in the registers.
    // pd_open has to ask the driver for them first, because access_type is called with what
    // driver_info returned.
    drv.if_class = 1;
    drv.if_type = 0x2B;
    drv.if_number = 2;
    drv.next_handle = 9;
    uint16_t handle = 0;
    ASSERT_EQ(pd_open(SERVICE_TYPE_WORD, pd_receiver, &handle), 1);
    EXPECT_EQ(handle, 9);
    EXPECT_EQ(captured, "");
    ASSERT_EQ(drv.calls.size(), 2u);
    EXPECT_EQ(drv.calls[0].function, PD_DRIVER_INFO);
    const fake_call& at = drv.calls[1];
    EXPECT_EQ(at.function, PD_ACCESS_TYPE);
    // The class is in the low byte of AX and the number in the low byte of DX, so the upper halves
    // are masked off; AH carries the function number.
    EXPECT_EQ(at.regs.ax & 0xFF, 1);
    EXPECT_EQ(at.regs.bx, 0x2B);
    EXPECT_EQ(at.regs.dx & 0xFF, 2);
    // The type goes out as the bytes 0x80, 0x86 in that order, whatever the byte order of the
    // machine's words.
    EXPECT_EQ(at.data, (std::vector<uint8_t>{0x80, 0x86}));
    EXPECT_TRUE(drv.has_receiver());
}

TEST_F(Output, OpenFailures) {
    struct {
        uint8_t function;
        uint8_t code;
        const char* line;
        // Two calls mean that driver_info passed and access_type failed; one means that
        // driver_info failed and no type was requested.
        int calls;
    } cases[] = {
        {PD_ACCESS_TYPE, TYPE_INUSE, "Error : type_inuse\n", 2},
        {PD_ACCESS_TYPE, 40, "Error : error_40\n", 2},
        {PD_DRIVER_INFO, BAD_COMMAND, "Error : bad_command\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // This fake takes the calls in place of the fixture's drv, so the count below starts from
        // zero in each round.
        fake_driver d;
        captured.clear();
        d.fail(c.function, c.code);
        // A recognisable value that must survive: a failed open leaves the caller's handle alone.
        uint16_t handle = 0x7777;
        pd_failure failure;
        EXPECT_EQ(pd_open(SERVICE_TYPE_WORD, pd_receiver, &handle, &failure), 0);
        EXPECT_EQ(captured, c.line);
        // The failure names the step that went wrong, which the printed line alone does not tell.
        EXPECT_STREQ(failure.call, c.function == PD_DRIVER_INFO ? "driver_info" : "access_type");
        EXPECT_EQ(failure.code, c.code);
        EXPECT_EQ(handle, 0x7777);
        EXPECT_EQ(d.calls.size(), static_cast<std::size_t>(c.calls));
    }
}

TEST_F(Output, OpenWhileAnotherProgramHoldsTheType) {
    const uint8_t type[2] = {0x80, 0x86};
    // Here the refusal comes from a type that is already taken, not from an error set with fail(),
    // and it must be reported the same way.
    drv.hold_type(type);
    uint16_t handle = 0;
    pd_failure failure;
    EXPECT_EQ(pd_open(SERVICE_TYPE_WORD, pd_receiver, &handle, &failure), 0);
    EXPECT_EQ(captured, "Error : type_inuse\n");
    EXPECT_STREQ(failure.call, "access_type");
    EXPECT_EQ(failure.code, TYPE_INUSE);
}

TEST_F(Output, DriverInfoPrinter) {
    // Version and type are negative to show that they print signed, while class 200 and number 255
    // must not turn negative.
    drv.version = -1;
    drv.if_class = 200;
    drv.if_type = -3;
    drv.if_number = 255;
    drv.name = "NE2000";
    drv.functionality = 6;
    print_driver_info();
    EXPECT_EQ(captured,
              "Driver info\n-----------\n\n"
              "  version : -1\n  class   : 200\n  type    : -3\n  number  : 255\n"
              "  name    : NE2000\n  bas/ext : 6\n\n");
    captured.clear();
    drv.fail(PD_DRIVER_INFO, NO_INTERFACE);
    pd_failure failure;
    // After a failure only the error line is printed, without the heading.
    print_driver_info(&failure);
    EXPECT_EQ(captured, "Error : no_interface\n");
    EXPECT_STREQ(failure.call, "driver_info");
    EXPECT_EQ(failure.code, NO_INTERFACE);
}

TEST_F(Output, OwnAddressPrinter) {
    uint16_t handle = 0;
    // Filled with an old failure on purpose, so that the successful open has something to clear.
    pd_failure stale{"access_type", TYPE_INUSE};
    ASSERT_EQ(pd_open(SERVICE_TYPE_WORD, pd_receiver, &handle, &stale), 1);
    EXPECT_EQ(stale.call, nullptr) << "a success leaves no failure behind";
    EXPECT_EQ(stale.code, 0);
    drv.station = {0x02, 0x60, 0x8C, 0x65, 0x19, 0x78};
    EXPECT_EQ(print_own_address(handle), 1);
    // The call offers room for 10 bytes, more than the 6 the station has; only the 6 that came
    // back are printed.
    EXPECT_EQ(drv.calls.back().regs.cx, 10);
    EXPECT_EQ(captured, "02:60:8c:65:19:78");
    captured.clear();
    pd_failure failure;
    // One above the handle just opened is a handle the driver never gave out.
    EXPECT_EQ(print_own_address(handle + 1, &failure), 0);
    EXPECT_EQ(captured, "Getaddress error : bad_handle\n");
    EXPECT_STREQ(failure.call, "get_address");
    EXPECT_EQ(failure.code, BAD_HANDLE);
}

TEST_F(Output, StatisticsPrinter) {
    uint16_t handle = 0;
    ASSERT_EQ(pd_open(SERVICE_TYPE_WORD, pd_receiver, &handle), 1);
    // The last counter is the largest 32-bit value and would print as -1 if it were treated as
    // signed.
    drv.stats = {1, 2, 3, 4, 5, 6, 4294967295u};
    // This global is added to the dropped count, so it must be 0 for the driver's own number to
    // appear unchanged.
    frames_refused = 0;
    print_statistics(handle);
    EXPECT_EQ(captured,
              "Network statistics\n------------------\n\n"
              "packets_in   : 1\npackets_out  : 2\nbytes_in     : 3\nbytes_out    : 4\n"
              "errors_in    : 5\nerrors_out   : 6\ndropped pkts : 4294967295\n");
    captured.clear();
    drv.fail(PD_GET_STATISTICS, CANT_SEND);
    pd_failure failure;
    print_statistics(handle, &failure);
    EXPECT_EQ(captured, "Get statistics error : cant_send\n");
    EXPECT_STREQ(failure.call, "get_statistics");
    EXPECT_EQ(failure.code, CANT_SEND);
}

// Frames our receiver refuses never reach the driver's count; the dropped line adds them.
TEST_F(Output, StatisticsCountTheFramesTheReceiverRefused) {
    free_list = {};
    receive_queue = {};
    spare_state = 2;  // no pool and the spare full: every frame is refused
    frames_refused = 0;
    uint16_t handle = 0;
    ASSERT_EQ(pd_open(SERVICE_TYPE_WORD, pd_receiver, &handle), 1);
    uint8_t frame[60] = {};
    // Each refused frame should raise frames_refused by one, which makes 3.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(drv.inject(frame, sizeof frame));
    // The driver itself reports 4 dropped packets; with the 3 refused ones the line must say 7.
    drv.stats = {3, 0, 180, 0, 0, 0, 4};
    print_statistics(handle);
    // The spare state is a global, so it is put back before the check for the sake of the tests
    // that follow.
    spare_state = 0;
    EXPECT_NE(captured.find("dropped pkts : 7\n"), std::string::npos) << captured;
}

}  // namespace
