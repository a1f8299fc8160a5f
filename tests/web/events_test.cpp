/*
 * Checks that the event log hands out a new id only when a topic's document differs from the last
 * one published for it, and that a stream gets just the newest document of each topic past the id
 * it last saw, in id order.
 */
#include "web/events.h"

#include <gtest/gtest.h>

namespace {

TEST(Events, ANewIdOnlyForAChangedDocument) {
    event_log log(5000);
    EXPECT_TRUE(log.publish(web_topic::status, "{\"load\":1}"));
    EXPECT_EQ(log.last_id(), 5001u);
    EXPECT_FALSE(log.publish(web_topic::status, "{\"load\":1}"));
    EXPECT_EQ(log.last_id(), 5001u);
    EXPECT_TRUE(log.publish(web_topic::jobs, "{\"jobs\":[]}"));
    // The repeat used up no id, so jobs took 5002 and this takes 5003.
    EXPECT_TRUE(log.publish(web_topic::status, "{\"load\":2}"));
    EXPECT_EQ(log.last_id(), 5003u);
}

TEST(Events, AStreamGetsTheNewestOfEachTopicItHasNotSeen) {
    event_log log(100);
    log.publish(web_topic::status, "{\"a\":1}");    // 101
    log.publish(web_topic::jobs, "{\"j\":1}");      // 102
    log.publish(web_topic::stations, "{\"s\":1}");  // 103
    log.publish(web_topic::status, "{\"a\":2}");    // 104
    // 101 is missing because 104 replaced it as the status document.
    EXPECT_EQ(log.since(0),
              "id: 102\nevent: jobs\ndata: {\"j\":1}\n\n"
              "id: 103\nevent: stations\ndata: {\"s\":1}\n\n"
              "id: 104\nevent: status\ndata: {\"a\":2}\n\n");
    EXPECT_EQ(log.since(103), "id: 104\nevent: status\ndata: {\"a\":2}\n\n");
    EXPECT_EQ(log.since(104), "");
    // An id from a later run of some other server: all of it again.
    EXPECT_EQ(log.since(999999), log.since(0));
}

}  // namespace
