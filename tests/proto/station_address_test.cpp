// Station addresses as text, both ways of reading them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "proto/station_address.h"

namespace {

// The strict read wants six groups of two hex digits in either case, with "-" or ":" between them,
// even mixed within one address. Writing has a single form: lower case with colons.
TEST(StationAddress, StrictReadAndLowerCaseText) {
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"aa-00-04-00-12-34", true},   {"AA:00:04:00:12:34", true},
        {"aa:00-04:00-12:34", true},   {"aa.00.04.00.12.34", false},
        {"aa-00-04", false},           {"aa-00-04-00-12-3g", false},
        {"aa-00-04-00-12-345", false}, {"", false},
    };
    for (auto& c : cases) {
        station_addr a{};
        EXPECT_EQ(parse_station(c.text, a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a, (station_addr{0xAA, 0, 4, 0, 0x12, 0x34})) << c.text;
        }
    }
    EXPECT_EQ(station_text({0xAA, 0, 4, 0, 0x12, 0x34}), "aa:00:04:00:12:34");
    const uint8_t type[2] = {0x88, 0x0B};
    EXPECT_EQ(station_type_text({0xAA, 0, 4, 0, 0x12, 0x34}, type), "aa:00:04:00:12:34.880b");
    // The text form with a type added is for output only; the strict read refuses it.
    station_addr a{};
    EXPECT_FALSE(parse_station("aa:00:04:00:12:34.880b", a)) << "taken for a station's name";
}

TEST(StationAddress, TolerantReadChecksOnlyTheSeparatorsAndStoresNothingWhenRejected) {
    // Known values, so a rejected text that had already stored its first group, 0xaa, would show
    // in a[0].
    uint8_t a[6] = {1, 2, 3, 4, 5, 6};
    for (const char* bad : {"aa-00-04-00-12.34", "aa-00-04-00-12-3", "aa:00:04", ""}) {
        // Exactly its own length, so an overread shows in the sanitizer build.
        std::size_t n = std::strlen(bad) + 1;
        std::unique_ptr<char[]> copy(new char[n]);
        std::memcpy(copy.get(), bad, n);
        EXPECT_EQ(parse_station_tolerant(copy.get(), a), false) << bad;
        EXPECT_EQ(a[0], 1) << bad;
    }
    // Letters past F are accepted and go on counting from 10 for A, so only the low 8 bits of a
    // pair remain: "z0" is 35 * 16 + 0 = 560, or 0x230, stored as 0x30.
    ASSERT_TRUE(parse_station_tolerant("Ff-aF-09-9a-Gg-z0", a));
    EXPECT_EQ(a[0], 0xFF);
    EXPECT_EQ(a[1], 0xAF);
    EXPECT_EQ(a[2], 0x09);
    EXPECT_EQ(a[3], 0x9A);
    EXPECT_EQ(a[4], 0x10);  // 'G' and 'g' both count 16; 16 * 16 + 16 kept to 8 bits
    EXPECT_EQ(a[5], 0x30);  // 'z' counts 35
}

}  // namespace
