// Screen copies: the CP437 glyphs, the rows, and the cancel that answers with a copy.
#include "client/screen.h"

#include <gtest/gtest.h>

#include <set>

#include "client/cancel.h"
#include "fake_segment.h"
#include "pc/cp437.h"

namespace {

// Checks the table that turns code page 437 bytes into Unicode, then the requests that bring back
// a copy of a server's screen. serve_screen answers every frame with the cells from screen_cells,
// whatever its command, so the same script serves plain requests, cancels and the watch. The
// replies are checked as formatted text, and the frames the server received show what was asked.
const station_addr CLIENT = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const station_addr SERVER = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

TEST(Cp437, GlyphsOfTheWholeCodePage) {
    struct {
        uint8_t byte;
        char32_t cp;
    } cases[] = {{0x00, U' '},      {0x01, U'\u263A'}, {0x0A, U'\u25D9'}, {0x1B, U'\u2190'},
                 {0x20, U' '},      {0x41, U'A'},      {0x7F, U'\u2302'}, {0x80, U'\u00C7'},
                 {0xB3, U'\u2502'}, {0xC9, U'\u2554'}, {0xCD, U'\u2550'}, {0xDB, U'\u2588'},
                 {0xE1, U'\u00DF'}, {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'}};
    for (auto c : cases) EXPECT_EQ(cp437_glyph(c.byte), c.cp) << int(c.byte);
    // Every byte has a glyph of its own, none of them a control.
    std::set<char32_t> seen;
    // Starts at 1 because byte 0x00 shares the blank with 0x20; the other 255 bytes must give 255
    // different glyphs.
    for (int b = 1; b < 256; ++b) {
        char32_t cp = cp437_glyph(static_cast<uint8_t>(b));
        // Rules out both control ranges, below 0x20 and from 0x7F to 0x9F. U+00A0 lies just past
        // the second and is allowed, as 0xFF maps to it.
        EXPECT_FALSE(cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) << b;
        seen.insert(cp);
    }
    EXPECT_EQ(seen.size(), 255u);
}

TEST(Cp437, EncodesUtf8) {
    const uint8_t bytes[] = {'A', 0xC9, 0xCD, 0xBB, 0x82};
    std::string out;
    // The length is passed along, so no zero byte is needed. The five input bytes grow to 1 + 3 +
    // 3 + 3 + 2 = 12 bytes of UTF-8.
    cp437_append_utf8(out, bytes, sizeof bytes);
    EXPECT_EQ(out, "A\u2554\u2550\u2557\u00E9");
}

// A cell's index is row * 80 + column, both from 0. Rows 0 to 13 end at 13 * 80 + 79 = 1119, so
// the zero at 1120 lies just behind the last row and must not show up in the text.
std::vector<uint8_t> screen_cells() {
    std::vector<uint8_t> cells(SCREEN_PAYLOAD_LEN, ' ');
    cells[0] = 0xC9;
    cells[79] = 0xBB;
    std::memcpy(cells.data() + 12 * 80 + 19, "hello", 5);
    cells[13 * 80 + 79] = 0xBC;
    cells[1120] = 0;
    return cells;
}

void serve_screen(responder& r, const frame_bytes& f) {
    auto cells = screen_cells();
    r.reply(f, SCREEN_REPLY, SCREEN_SEND_LEN, cells.data(), SCREEN_PAYLOAD_LEN);
}

class Screen : public ::testing::Test {
  protected:
    Screen() { limits.reply = milliseconds(100); }
    fake_hub hub;
    fake_station& client = hub.join(CLIENT);
    client_limits limits;
    std::vector<reply_frame> replies;
    std::string err;
};

TEST_F(Screen, CopyShowsFourteenRows) {
    responder server(hub, SERVER, serve_screen);
    ASSERT_EQ(run_screen_request(client, SERVER, SCREEN_REQUEST, limits, replies, err), ST_OK);
    ASSERT_EQ(replies.size(), 1u);
    std::string text = format_screen(replies[0].frame.data());
    std::vector<std::string> rows;
    std::size_t at = 0, nl;
    // Only text that ends in a newline counts as a row, so the fourteenth needs one too.
    while ((nl = text.find('\n', at)) != std::string::npos) {
        rows.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(rows.size(), 14u);
    EXPECT_EQ(rows[0], "\u2554" + std::string(78, ' ') + "\u2557");
    // Positions here are bytes, not columns. They agree in this row because everything in it is
    // ASCII; in row 0 the corner alone takes three bytes.
    EXPECT_EQ(rows[12].substr(19, 5), "hello");
    EXPECT_EQ(rows[13], std::string(79, ' ') + "\u255D");
    auto sent = server.received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(frame_cmd(sent[0].data()), SCREEN_REQUEST);
    // The request carries no data, so the frame has the minimum size.
    EXPECT_EQ(sent[0].size(), FRAME_MIN);
}

TEST_F(Screen, ShortCopyIsNoReply) {
    responder server(hub, SERVER, [](responder& r, const frame_bytes& f) {
        r.reply(f, SCREEN_REPLY, 200);  // cut short: not a screen
    });
    limits.tries = 1;
    EXPECT_EQ(run_screen_request(client, SERVER, SCREEN_REQUEST, limits, replies, err),
              ST_NO_ANSWER);
}

TEST_F(Screen, HoldFromADryServerIsToldAsSuch) {
    responder server(hub, SERVER,
                     [](responder& r, const frame_bytes& f) { r.reply(f, HOLD, HOLD_SEND_LEN); });
    limits.tries = 2;
    EXPECT_EQ(run_screen_request(client, SERVER, SCREEN_REQUEST, limits, replies, err),
              ST_NO_ANSWER);
    EXPECT_EQ(err, "02:00:00:00:00:01 has no free buffer (it answered HOLD)");
    // HOLD does not end the request: the second try is still made, and the reason is reported only
    // after that.
    EXPECT_EQ(server.received().size(), 2u);

    replies.clear();
    // In a broadcast no single server was addressed, so the message speaks of "a server" and gives
    // no address.
    EXPECT_EQ(run_screen_request(client, std::nullopt, SCREEN_REQUEST, limits, replies, err),
              ST_NO_ANSWER);
    EXPECT_EQ(err, "a server has no free buffer (it answered HOLD)");
}

TEST_F(Screen, CancelSendsTheCodeOfThePortAndShowsTheCopy) {
    responder server(hub, SERVER, serve_screen);
    ASSERT_EQ(run_cancel(client, std::nullopt, 2, limits, replies, err), ST_OK) << err;
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].server, SERVER);
    auto sent = server.received();
    ASSERT_FALSE(sent.empty());
    // The port is added to the command code itself, so port 2 goes out as CANCEL + 2.
    EXPECT_EQ(frame_cmd(sent[0].data()), CANCEL + 2);
}

TEST_F(Screen, WatchEndsWhenInterrupted) {
    std::atomic<int> copies{0};
    responder server(hub, SERVER, [&](responder& r, const frame_bytes& f) {
        serve_screen(r, f);
        // The third copy is sent before the flag is set. The watch has to notice the flag and
        // return ST_OK, since being interrupted is its normal end.
        if (++copies == 3) client_stop = true;
    });
    std::FILE* out = tmpfile();
    client_status st = run_watch(client, std::nullopt, limits, milliseconds(10), out, err);
    // The flag is global; left set, it would also stop a later watch.
    client_stop = false;
    EXPECT_EQ(st, ST_OK);
    std::rewind(out);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out)) text += buf;
    std::fclose(out);
    EXPECT_NE(text.find("server 02:00:00:00:00:01 at "), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "escapes into a file";
    // At least three, as one more request may go out before the flag is seen.
    EXPECT_GE(copies.load(), 3);
}

TEST_F(Screen, WatchWithoutServerFails) {
    limits.tries = 1;
    std::FILE* out = tmpfile();
    EXPECT_EQ(run_watch(client, std::nullopt, limits, milliseconds(10), out, err), ST_NO_ANSWER);
    std::fclose(out);
}

}  // namespace
