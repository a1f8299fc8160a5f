/*
 * Checks the JSON of the web interface by parsing it back with nlohmann::json, so spacing and key
 * order in the text do not matter. Sample views go through status_json, jobs_json or stations_json
 * and are then compared field by field. Tests that look at times use a fixture that fixes TZ,
 * which is process-wide and decides the expected strings.
 */
#include "web/json.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "tests/web/sample_view.h"

namespace {

using nlohmann::json;

class Zone : public ::testing::Test {
  protected:
    // A zone of its own with an odd offset, so the offset's form shows.
    void SetUp() override {
        // POSIX counts this offset west of UTC, so the minus sign gives a zone east of it: 18:00
        // UTC becomes 23:30+05:30.
        setenv("TZ", "TVL-05:30", 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

TEST_F(Zone, TimesAreIso8601WithTheZonesOffset) {
    EXPECT_EQ(iso_time(1766685600), "2025-12-25T23:30:00+05:30");
    // With a zone west of UTC the minutes are subtracted along with the hours: 18:00 less 3:15 is
    // 14:45. TearDown clears this value too.
    setenv("TZ", "TVL+03:15", 1);
    tzset();
    EXPECT_EQ(iso_time(1766685600), "2025-12-25T14:45:00-03:15");
}

TEST_F(Zone, StatusHasEveryPortWithItsOwnerAndJob) {
    json s = json::parse(status_json(sample_status()));
    EXPECT_EQ(s["address"], "02:00:00:00:00:5e");
    EXPECT_EQ(s["interface"], "DIX Ethernet");
    EXPECT_EQ(s["buffers"], 222);
    EXPECT_EQ(s["free_buffers"], 190);
    EXPECT_EQ(s["load"], 7);
    ASSERT_EQ(s["ports"].size(), 3u);
    const json& lpt1 = s["ports"][0];
    EXPECT_EQ(lpt1["port"], 1);
    EXPECT_EQ(lpt1["name"], "HP");
    EXPECT_EQ(lpt1["state"], "paper out");
    EXPECT_TRUE(lpt1["owner"].is_null());
    EXPECT_TRUE(lpt1["job"].is_null());
    const json& lpt2 = s["ports"][1];
    EXPECT_EQ(lpt2["owner"], (json{{"address", "02:00:00:00:00:b7"}, {"name", "beta"}}));
    EXPECT_EQ(lpt2["buffered"], 9);
    EXPECT_EQ(lpt2["received"], 30000);
    const json& job = lpt2["job"];
    EXPECT_EQ(job["id"], 77);
    EXPECT_EQ(job["bytes"], 30000);
    EXPECT_EQ(job["printed"], 12000);
    EXPECT_EQ(job["outcome"], "printing");
    EXPECT_EQ(job["started"], "2025-12-25T23:30:00+05:30");
    // While a job is printing its end and page count are not known, and they must come out as
    // null, not as 0.
    EXPECT_TRUE(job["ended"].is_null());
    EXPECT_TRUE(job["pages"].is_null());
    ASSERT_EQ(s["screen"].size(), 25u);
    std::string top = s["screen"][0];
    // substr counts bytes, and each of these box characters takes three in UTF-8, so six bytes are
    // two characters.
    EXPECT_EQ(top.substr(0, 6), "╔═");
    EXPECT_EQ(s["screen"][1].get<std::string>().substr(0, 6), "  Free");
}

TEST_F(Zone, FinishedJobsNewestFirstAsGiven) {
    web_job done = sample_job();
    done.id = 78;
    done.outcome = "failed";
    done.reason = "connection refused";
    done.retries = 4;
    done.pages = 3;
    done.ended = 1766685660;
    json j = json::parse(jobs_json({done, sample_job()}));
    ASSERT_EQ(j["jobs"].size(), 2u);
    EXPECT_EQ(j["jobs"][0]["id"], 78);
    EXPECT_EQ(j["jobs"][0]["outcome"], "failed");
    EXPECT_EQ(j["jobs"][0]["reason"], "connection refused");
    EXPECT_EQ(j["jobs"][0]["retries"], 4);
    EXPECT_EQ(j["jobs"][0]["pages"], 3);
    EXPECT_EQ(j["jobs"][0]["kept"], false);
    EXPECT_EQ(j["jobs"][0]["ended"], "2025-12-25T23:31:00+05:30");
    EXPECT_EQ(j["jobs"][1]["id"], 77);
}

TEST_F(Zone, StationsWithTheirAccount) {
    web_station s{{"02:00:00:00:00:c3", "gamma"}, 1766685600, 1766685601, 2, 4096, 5};
    json j = json::parse(stations_json({s}));
    ASSERT_EQ(j["stations"].size(), 1u);
    // Comparing the whole object also catches a field too many, which checks of single fields
    // would miss.
    EXPECT_EQ(j["stations"][0],
              (json{{"address", "02:00:00:00:00:c3"}, {"name", "gamma"},
                    {"first_seen", "2025-12-25T23:30:00+05:30"},
                    {"last_seen", "2025-12-25T23:30:01+05:30"}, {"jobs", 2}, {"bytes", 4096},
                    {"queries", 5}}));
}

TEST(Json, TextThatIsNoUtf8IsReadAsCodePage437) {
    web_status s = sample_status();
    // A lone byte 0x81 cannot start a UTF-8 sequence, so this name is converted.
    s.ports[1].owner->name = "M\x81ller";  // ü in code page 437
    s.ports[0].name = "Gr\xc3\xbc\xc3\x9f";  // UTF-8 already: kept
    s.ports[2].name = "a</script>";
    json j = json::parse(status_json(s));
    EXPECT_EQ(j["ports"][1]["owner"]["name"], "Müller");
    EXPECT_EQ(j["ports"][0]["name"], "Grüß");
    EXPECT_EQ(j["ports"][2]["name"], "a</script>");
}

}  // namespace
