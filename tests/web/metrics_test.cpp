/*
 * Checks the metrics text by reading it back with the strict parser in prom_text.h, so format and
 * values are covered together. metrics_text joins the counters of a web_metrics with the printer
 * names and the buffer total from sample_status(). A second test feeds broken texts to the parser
 * itself, because the first says little about the format if the parser lets errors through.
 */
#include "web/metrics.h"

#include <gtest/gtest.h>

#include "tests/web/prom_text.h"
#include "tests/web/sample_view.h"

namespace {

web_metrics sample_metrics() {
    web_metrics m;
    m.jobs = {{1, "printed", 4}, {2, "cancelled", 1}, {2, "printed", 2}};
    // Indexes start at 0 but port labels at 1: the 81920 here is expected under port="1".
    m.bytes_printed = {81920, 3000, 0};
    m.printer_up = {false, true, false};
    m.frames = {{"print", 905, 12}, {"query", 3, 0}};
    m.hold_sent = 11;
    m.busy_sent = 1;
    m.free_buffers = 190;
    // The name holds a quote, a backslash and a line end, the three characters that need escaping
    // in a label value.
    m.stations = {{{"02:00:00:00:00:b7", "beta \"B\"\\x\nnew"}, 0, 0, 6, 84920, 3}};
    return m;
}

TEST(Metrics, ParseStrictlyWithTheirValues) {
    prom::parsed p = prom::parse(metrics_text(sample_metrics(), sample_status()));
    // Must stop here on an error: the parser returns at the first one, and at() below would throw
    // for a series it never reached.
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.series.at("tarvelin_jobs_total{port=\"1\",outcome=\"printed\"}"), 4);
    EXPECT_EQ(p.series.at("tarvelin_jobs_total{port=\"2\",outcome=\"cancelled\"}"), 1);
    EXPECT_EQ(p.series.at("tarvelin_printed_bytes_total{port=\"1\"}"), 81920);
    EXPECT_EQ(p.series.at("tarvelin_frames_received_total{kind=\"print\"}"), 905);
    EXPECT_EQ(p.series.at("tarvelin_frames_refused_total{kind=\"print\"}"), 12);
    EXPECT_EQ(p.series.at("tarvelin_hold_replies_total"), 11);
    EXPECT_EQ(p.series.at("tarvelin_busy_replies_total"), 1);
    EXPECT_EQ(p.series.at("tarvelin_free_buffers"), 190);
    EXPECT_EQ(p.series.at("tarvelin_buffers"), 222);
    EXPECT_EQ(p.series.at("tarvelin_printer_up{port=\"1\",printer=\"HP\"}"), 0);
    EXPECT_EQ(p.series.at("tarvelin_printer_up{port=\"2\",printer=\"NEC\"}"), 1);
    // Keys stay as written, so the expected name contains the escapes, with a backslash and an n
    // in place of the real line end.
    EXPECT_EQ(p.series.at("tarvelin_station_printed_bytes_total{station=\"02:00:00:00:00:b7\","
                          "name=\"beta \\\"B\\\"\\\\x\\nnew\"}"),
              84920);
    EXPECT_EQ(p.type.at("tarvelin_jobs_total"), "counter");
    EXPECT_EQ(p.type.at("tarvelin_free_buffers"), "gauge");
}

TEST(Metrics, TheStrictReaderRefusesWhatPrometheusWould) {
    const char* bad[] = {
        "tarvelin_x 1",                                   // no line end
        "tarvelin_x{a=\"1} 2\n",                          // open label value
        "tarvelin_x{a=\"\\t\"} 2\n",                      // escape the format has not
        "tarvelin_x{1a=\"v\"} 2\n",                       // label name
        "tarvelin_x one\n",                               // value
        "tarvelin_x 1\ntarvelin_x 2\n",                   // series twice
        "tarvelin_x 1\ntarvelin_y 1\ntarvelin_x{a=\"b\"} 1\n",  // family split
        "tarvelin_x 1\n# TYPE tarvelin_x counter\n",      // TYPE after samples
        "# TYPE tarvelin_x countr\ntarvelin_x 1\n",       // type
        "\n",                                             // empty line
    };
    for (const char* t : bad) {
        SCOPED_TRACE(t);
        // Only the presence of an error is checked, not its wording, so a row should break just
        // one rule.
        EXPECT_NE(prom::parse(t).error, "");
    }
}

}  // namespace
