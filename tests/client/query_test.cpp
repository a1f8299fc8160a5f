// Queries: discovery among several servers, reading the reply, laying it out.
#include "client/query.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_segment.h"
#include "proto/station_address.h"

namespace {

// Runs the query client against scripted servers on a fake network segment and checks the status,
// the replies, the frames sent and the time taken. A server_ports value describes one server;
// query_payload lays it out as bytes and serve() wraps it in a script that answers queries. The
// Query tests go through run_query, while the QueryText and QueryJson tests use parsed() to build
// a reply frame directly and check its layout as text or JSON.
const station_addr CLIENT = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const station_addr SERVER_A = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const station_addr SERVER_B = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// The index into the three arrays is the port number that a reply carries as its command, so index
// 1 is shown to the user as lpt2. A name may have at most ten bytes, the width of its field.
struct server_ports {
    const char* names[3];
    uint16_t buffered[3];
    uint16_t active[3];
    uint16_t free;
    const char* owner_text;  // of the port found, when reserved
    const char* owner_name;
};

// The query payload as a server lays it out.
std::vector<uint8_t> query_payload(const server_ports& s) {
    std::vector<uint8_t> p(QUERY_PAYLOAD_LEN, 0);
    // The three name fields are padded with blanks and carry no zero byte, while the rest of the
    // payload stays zero. A ten-letter name such as LASERJET4P therefore runs right up to the next
    // field.
    std::memset(p.data(), ' ', 30);
    for (int i = 0; i < 3; ++i) {
        std::memcpy(p.data() + 10 * i, s.names[i], std::strlen(s.names[i]));
        put_le16(p.data() + 31 + 2 * i, s.buffered[i]);
        put_le16(p.data() + 37 + 2 * i, s.active[i]);
    }
    put_le16(p.data() + 43, s.free);
    // Copied without its zero byte; the zero fill behind it ends the text. The 17 characters of an
    // address take bytes 45 to 61, and byte 62 is the first zero. A null pointer leaves the field
    // empty.
    if (s.owner_text) std::memcpy(p.data() + 45, s.owner_text, std::strlen(s.owner_text));
    if (s.owner_name) std::memcpy(p.data() + 85, s.owner_name, std::strlen(s.owner_name));
    return p;
}

// Answers a query the way a server with these ports does.
responder::script_fn serve(server_ports s) {
    // The ports are captured by value, because the script runs after serve() has returned.
    return [s](responder& r, const frame_bytes& f) {
        if (frame_cmd(f.data()) != QUERY) return;
        std::string asked(reinterpret_cast<const char*>(f.data() + FRAME_HEADER));
        uint8_t cmd = NOT_FOUND;
        // The first port with the name wins, since a match changes cmd and so ends the loop. The
        // comparison is exact, so the request must already carry the name in upper case.
        for (uint8_t i = 0; i < 3 && cmd == NOT_FOUND; ++i)
            if (asked == s.names[i]) cmd = i;
        server_ports shown = s;
        // An owner is sent only for a port that was found and is reserved. NOT_FOUND has to be
        // ruled out first, as it is no index into active.
        if (cmd == NOT_FOUND || !s.active[cmd]) shown.owner_text = shown.owner_name = nullptr;
        auto p = query_payload(shown);
        r.reply(f, cmd, QUERY_SEND_LEN, p.data(), QUERY_PAYLOAD_LEN);
    };
}

const server_ports PORTS_A = {{"---", "HP", "---"}, {0, 3, 0}, {0, 1, 0}, 57,
                              "02:60:8c:65:19:78",  "ALICE"};
const server_ports PORTS_B = {
    {"LASERJET4P", "---", "EPSON"}, {2, 0, 0}, {1, 0, 0}, 40, nullptr, nullptr};

class Query : public ::testing::Test {
  protected:
    // Short limits keep the silent cases quick: two tries of 100 ms make 200 ms in all.
    Query() {
        limits.reply = milliseconds(100);
        limits.tries = 2;
    }
    // Must stay ahead of client: members are initialised in the order of declaration, and client
    // is joined to this hub.
    fake_hub hub;
    fake_station& client = hub.join(CLIENT);
    client_limits limits;
    std::vector<query_reply> replies;
    std::string err;
};

TEST_F(Query, BroadcastReportsEveryServer) {
    responder a(hub, SERVER_A, serve(PORTS_A));
    responder b(hub, SERVER_B, serve(PORTS_B));
    ASSERT_EQ(run_query(client, std::nullopt, "hp", limits, replies, err), ST_OK) << err;
    ASSERT_EQ(replies.size(), 2u);
    // Which of the two servers answers first is not fixed, so the replies are told apart by
    // address.
    const query_reply* ra = replies[0].server == SERVER_A ? &replies[0] : &replies[1];
    const query_reply* rb = replies[0].server == SERVER_A ? &replies[1] : &replies[0];
    EXPECT_TRUE(ra->found);
    EXPECT_EQ(ra->port, 1);
    EXPECT_EQ(ra->ports[1].name, "HP");
    EXPECT_EQ(ra->ports[1].buffered, 3);
    EXPECT_TRUE(ra->ports[1].active);
    EXPECT_EQ(ra->free_buffers, 57);
    ASSERT_TRUE(ra->owner.has_value());
    EXPECT_EQ(station_text(*ra->owner), "02:60:8c:65:19:78");
    EXPECT_EQ(ra->owner_name, "ALICE");
    EXPECT_FALSE(rb->found);
    EXPECT_EQ(rb->ports[0].name, "LASERJET4P");  // a full field, no blank behind it
    EXPECT_EQ(rb->ports[2].name, "EPSON");
    EXPECT_TRUE(rb->ports[0].active);
    EXPECT_FALSE(rb->has_owner);

    // The request: broadcast, a query, the name in upper case with its zero byte.
    auto asked = a.received();
    ASSERT_FALSE(asked.empty());
    const uint8_t* f = asked[0].data();
    EXPECT_EQ(std::memcmp(f, "\xff\xff\xff\xff\xff\xff", 6), 0);
    EXPECT_EQ(frame_cmd(f), QUERY);
    EXPECT_EQ(frame_len(f), 3);
    EXPECT_EQ(std::memcmp(frame_data(f), "HP\0", 3), 0);
}

TEST_F(Query, OneServerIsAskedAlone) {
    responder a(hub, SERVER_A, serve(PORTS_A));
    responder b(hub, SERVER_B, serve(PORTS_B));
    // With an address given the query goes to that server alone, so A sees no frame at all, and
    // one reply is enough.
    ASSERT_EQ(run_query(client, SERVER_B, "EPSON", limits, replies, err), ST_OK) << err;
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].server, SERVER_B);
    EXPECT_EQ(replies[0].port, 2);
    EXPECT_TRUE(a.received().empty());
}

TEST_F(Query, NobodyAnsweringIsNoAnswer) {
    responder mute(hub, SERVER_A, [](responder&, const frame_bytes&) {});
    EXPECT_EQ(run_query(client, std::nullopt, "HP", limits, replies, err), ST_NO_ANSWER);
    EXPECT_EQ(err, "no server answered");
    EXPECT_EQ(mute.received().size(), 2u);  // asked once more before giving up
}

TEST_F(Query, LostReplyIsAskedAgain) {
    std::atomic<int> seen{0};
    auto real = serve(PORTS_A);
    responder a(hub, SERVER_A, [&](responder& r, const frame_bytes& f) {
        // The first query is swallowed and the second answered, so success here takes the second
        // of the two tries.
        if (++seen > 1) real(r, f);
    });
    ASSERT_EQ(run_query(client, SERVER_A, "HP", limits, replies, err), ST_OK) << err;
    ASSERT_EQ(replies.size(), 1u);
}

TEST_F(Query, OneServerIsAskedOftenWithinTheSameTime) {
    // The default limits: three tries of a second each, for a broadcast.
    client_limits defaults;
    std::atomic<int> seen{0};
    auto real = serve(PORTS_A);
    responder a(hub, SERVER_A, [&](responder& r, const frame_bytes& f) {
        // Three tries could not get past five lost queries. A single server must be asked at
        // shorter intervals, so that the sixth query still falls within the three seconds that the
        // default limits allow.
        if (++seen > 5) real(r, f);  // a lossy link eats the first five
    });
    auto start = client_clock::now();
    ASSERT_EQ(run_query(client, SERVER_A, "HP", defaults, replies, err), ST_OK) << err;
    EXPECT_EQ(seen.load(), 6);
    EXPECT_LT(client_clock::now() - start, defaults.reply * defaults.tries);
}

TEST_F(Query, SilentServerIsGivenUpAfterTheWholeTime) {
    std::atomic<int> seen{0};
    responder mute(hub, SERVER_A, [&](responder&, const frame_bytes&) { ++seen; });
    auto start = client_clock::now();
    EXPECT_EQ(run_query(client, SERVER_A, "HP", limits, replies, err), ST_NO_ANSWER);
    auto took = client_clock::now() - start;
    // The limits give 2 * 100 = 200 ms. More frequent asking must not shorten that, and the upper
    // bound of 1200 ms leaves room for a slow machine.
    EXPECT_GE(took, limits.reply * limits.tries);
    EXPECT_LT(took, limits.reply * limits.tries + milliseconds(1000));
    EXPECT_GE(seen.load(), limits.tries);
}

// A print by name: the listen ends soon after the first server that carries the name,
// with every server that carries it and answers as promptly, instead of after `reply`.
TEST_F(Query, ABroadcastThatSettlesEndsSoonAfterTheFirstFind) {
    const station_addr SERVER_C = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
    const server_ports ALSO_HP = {{"HP", "---", "---"}, {0, 0, 0}, {0, 0, 0}, 12, nullptr, nullptr};
    auto later = [](responder::script_fn real, milliseconds d) {
        // Both the script and the delay are copied into the new script, as the parameters of
        // later() are gone by the time it runs.
        return [real, d](responder& r, const frame_bytes& f) {
            std::this_thread::sleep_for(d);
            real(r, f);
        };
    };
    responder a(hub, SERVER_A, serve(PORTS_A));                            // HP, at once
    responder c(hub, SERVER_C, later(serve(ALSO_HP), milliseconds(20)));   // HP as well
    responder b(hub, SERVER_B, later(serve(PORTS_B), milliseconds(600)));  // NOT_FOUND, late
    // Far longer than the test should take, so that an end before 1500 ms can only come from the
    // settling time. A answers at about 0 ms and C at 20 ms; the listen closes some 200 ms after
    // A, well before B's answer at 600 ms.
    limits.reply = milliseconds(3000);
    auto start = client_clock::now();
    ASSERT_EQ(run_query(client, std::nullopt, "HP", limits, replies, err, milliseconds(200)), ST_OK)
        << err;
    EXPECT_LT(client_clock::now() - start, milliseconds(1500)) << "listened the whole reply time";
    ASSERT_EQ(replies.size(), 2u);
    // Replies are kept in the order of their arrival, and C's delay puts it behind A.
    EXPECT_EQ(replies[0].server, SERVER_A);
    EXPECT_EQ(replies[1].server, SERVER_C);
    EXPECT_EQ(replies[1].port, 0);
}

TEST_F(Query, ABroadcastThatFindsNothingListensTheWholeTime) {
    responder b(hub, SERVER_B, serve(PORTS_B));
    auto start = client_clock::now();
    // The settling time of 10 ms starts with a find, and B's answer is NOT_FOUND, so the full 100
    // ms must pass. The status is still ST_OK, because a server did answer; that the name is
    // unknown shows only in `found`.
    ASSERT_EQ(run_query(client, std::nullopt, "HP", limits, replies, err, milliseconds(10)), ST_OK)
        << err;
    EXPECT_GE(client_clock::now() - start, limits.reply);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].found);
}

query_reply parsed(const server_ports& s, uint8_t cmd) {
    std::vector<uint8_t> f(FRAME_HEADER + QUERY_PAYLOAD_LEN, 0);
    // The source address is SERVER_A whichever ports are passed, which is why both objects in the
    // JSON test show the same server.
    set_frame_src(f.data(), SERVER_A.data());
    set_frame_cmd(f.data(), cmd);
    auto p = query_payload(s);
    std::memcpy(f.data() + FRAME_HEADER, p.data(), p.size());
    return parse_query_reply(f.data());
}

TEST(QueryText, FoundShowsPortsAndOwner) {
    std::string text = format_query_text("hp", parsed(PORTS_A, 1));
    EXPECT_EQ(text,
              "server 02:00:00:00:00:01: HP is on lpt2\n"
              "  port  printer     buffered  reserved\n"
              "  lpt1  ---                0  no\n"
              "  lpt2  HP                 3  yes, by 02:60:8c:65:19:78 (ALICE)\n"
              "  lpt3  ---                0  no\n"
              "  free buffers: 57\n");
}

TEST(QueryText, NotFoundStillShowsThePorts) {
    server_ports s = PORTS_B;
    std::string text = format_query_text("xx", parsed(s, NOT_FOUND));
    EXPECT_NE(text.find("XX not found"), std::string::npos) << text;
    // This port is reserved but the reply names no owner, so the line must end right after "yes",
    // without the "by" part.
    EXPECT_NE(text.find("lpt1  LASERJET4P         2  yes\n"), std::string::npos) << text;
    EXPECT_NE(text.find("free buffers: 40"), std::string::npos) << text;
}

TEST(QueryText, ServerBytesNeverReachTheTerminalAsControls) {
    server_ports s = PORTS_A;
    // An ESC that would clear a terminal, then a double quote: the first must become a glyph in
    // both layouts, the second must also be escaped in JSON.
    s.owner_name = "\x1b[2J\"x";
    std::string text = format_query_text("hp", parsed(s, 1));
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find("\u2190[2J"), std::string::npos) << text;  // ESC as its glyph
    std::string json = format_query_json("hp", {parsed(s, 1)});
    EXPECT_EQ(json.find('\x1b'), std::string::npos);
    EXPECT_NE(json.find("\"name\": \"\u2190[2J\\\"x\"}"), std::string::npos) << json;
}

TEST(QueryJson, OneObjectPerServer) {
    // Ports count from 1 in the output, so command 1 gives "port": 2. A name that was not found
    // gives null for the port, and a missing owner gives null as well.
    std::string json = format_query_json("hp", {parsed(PORTS_A, 1), parsed(PORTS_B, NOT_FOUND)});
    EXPECT_EQ(json,
              "[\n"
              "  {\"server\": \"02:00:00:00:00:01\", \"printer\": \"HP\", \"found\": true, "
              "\"port\": 2, \"ports\": [{\"lpt\": 1, \"name\": \"---\", \"buffered\": 0, "
              "\"reserved\": false}, {\"lpt\": 2, \"name\": \"HP\", \"buffered\": 3, "
              "\"reserved\": true}, {\"lpt\": 3, \"name\": \"---\", \"buffered\": 0, "
              "\"reserved\": false}], \"free_buffers\": 57, \"owner\": {\"address\": "
              "\"02:60:8c:65:19:78\", \"name\": \"ALICE\"}},\n"
              "  {\"server\": \"02:00:00:00:00:01\", \"printer\": \"HP\", \"found\": false, "
              "\"port\": null, \"ports\": [{\"lpt\": 1, \"name\": \"LASERJET4P\", \"buffered\": 2, "
              "\"reserved\": true}, {\"lpt\": 2, \"name\": \"---\", \"buffered\": 0, "
              "\"reserved\": false}, {\"lpt\": 3, \"name\": \"EPSON\", \"buffered\": 0, "
              "\"reserved\": false}], \"free_buffers\": 40, \"owner\": null}\n"
              "]\n");
}

}  // namespace
