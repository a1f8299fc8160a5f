// Captures made by the real programs (pktdrv --capture, lanctl --capture) on a virtual
// segment of the test's own, read back with tshark and the service's dissector.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "attach/raw_socket.h"
#include "attach/capture.h"
#include "e2e_support.h"
#include "pcap_file.h"
#include "proto/frame.h"
#include "raw_station.h"
#include "tcp_printer.h"
#include "tshark.h"
#include "veth_pair.h"

using namespace e2e;

namespace {

// Runs the real driver, server and lanctl, lets the driver or lanctl capture the traffic, and
// checks what tshark and the dissector make of it. The fixture starts and stops the programs;
// decode turns a capture into one record per frame, keyed by column, and decode_when repeats that
// until a given frame is in the file. Tests find a frame by its info text or command code and tie
// an answer to its request by frame number. The tests outside the fixture cover a veth pair, a
// capture file that cannot be opened, and tshark_fields itself, which has to notice a broken
// script.
const station_addr ALPHA{2, 0, 0, 0, 0, 0xa1};
const station_addr BRAVO{2, 0, 0, 0, 0, 0xb2};
const station_addr CHARLIE{2, 0, 0, 0, 0, 0xc3};
const uint8_t BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// decode pairs these with a row's values by position. The frame number and the info column must
// stay in the list: info() and all_info() read them with at(), which throws if they are missing.
const std::vector<std::string> COLUMNS{
    "frame.number",       "_ws.col.Info",        "tarvelin.cmd",       "tarvelin.kind",
    "tarvelin.port",      "tarvelin.seq",        "tarvelin.len",       "tarvelin.name",
    "tarvelin.data",      "tarvelin.request_in", "tarvelin.time",      "tarvelin.busy_text",
    "tarvelin.port_name", "tarvelin.buffered",   "tarvelin.reserved",  "tarvelin.free_buffers",
    "tarvelin.owner",     "tarvelin.owner_name", "_ws.expert.message", "eth.src",
};

// Small letters and no separators, to compare with the tarvelin.data column. The loop variable is
// unsigned because a byte above 0x7F would otherwise be negative and index outside the digits.
std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// A field that occurs several times in a frame comes back as one string with TSHARK_JOIN between
// the values; this builds the string to expect.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : std::string(1, TSHARK_JOIN)) + x;
    return s;
}

// A frame of the service, built by the test; broadcast unless `to` is given.
std::vector<uint8_t> frame(const station_addr& src, uint8_t cmd, uint32_t seq, uint16_t len,
                           const std::string& data, std::size_t size,
                           const station_addr* to = nullptr) {
    // At least long enough for the command byte, which is written whatever size is asked for.
    std::vector<uint8_t> f(std::max(size, std::size_t(OFF_CMD + 1)), 0);
    set_frame_dest(f.data(), to ? to->data() : BROADCAST);
    set_frame_src(f.data(), src.data());
    set_frame_type(f.data(), FRAME_TYPE);
    f[OFF_CMD] = cmd;
    // A frame shorter than the header gets no sequence number, length or data, so a 17-byte runt
    // can be built without writing past its end. len is stored as given, even if it does not agree
    // with data: the malformed frames need that.
    if (size >= OFF_DATA) {
        set_frame_seq(f.data(), seq);
        set_frame_len(f.data(), len);
        std::memcpy(f.data() + OFF_DATA, data.data(), std::min(data.size(), size - OFF_DATA));
    }
    return f;
}

// The driver names its station on its first line: "..., station xx:xx:..., ...".
station_addr driver_station(const world& w) {
    // The file has to hold the driver's first line already, so this is called only after
    // start_driver has succeeded.
    std::string out = read_file(w.dir() / "pktdrv.out");
    std::size_t at = out.find("station ");
    station_addr a{};
    EXPECT_NE(at, std::string::npos) << out;
    // The address starts 8 characters on, the length of "station ", and each pair takes three with
    // its colon: the third is read at 8 + 6 = 14. Without the word the loop is skipped and the
    // zero address is returned, with the failure already reported.
    for (int i = 0; at != std::string::npos && i < 6; i++)
        a[std::size_t(i)] =
            uint8_t(std::stoi(out.substr(at + 8 + 3 * std::size_t(i), 2), nullptr, 16));
    return a;
}

// Sends one frame of another type to `to` from interface `ifname` of namespace `ns`.
bool send_foreign_frame(const std::string& ns, const std::string& ifname, const station_addr& to) {
    bool sent = false;
    // The lambda returns early when the interface cannot be opened. sent is still false then, so
    // entering the namespace alone does not count as success.
    bool entered = in_netns(ns, [&] {
        std::string err;
        auto s = open_interface(ifname, err);
        if (!s) return;
        std::vector<uint8_t> f(60, 0);
        station_addr me = s->address();
        std::memcpy(f.data(), to.data(), 6);
        std::memcpy(f.data() + 6, me.data(), 6);
        f[12] = 0x88;  // the local experimental type
        f[13] = 0xB5;
        sent = s->send(f.data(), f.size(), err);
    });
    return entered && sent;
}

// The capture decoded: each frame's columns by name.
struct decoded {
    std::vector<std::map<std::string, std::string>> frames;
    std::string problems;
    // The last frame whose info column is `info`, or an empty record.
    std::map<std::string, std::string> info(const std::string& text) const {
        // Searches from the end, so after repeated queries the newest one is found.
        for (auto it = frames.rbegin(); it != frames.rend(); ++it)
            if (it->at("_ws.col.Info") == text) return *it;
        return {};
    }
    std::string all_info() const {
        std::string s;
        for (const auto& f : frames) s += f.at("frame.number") + " " + f.at("_ws.col.Info") + "\n";
        return s;
    }
};

// A test calls start, or starts the programs itself when it needs other options. pcap is set in
// SetUp, as it lies in the directory of w.
class CaptureE2e : public ::testing::Test {
  protected:
    CaptureE2e() : w(test_tag("cap-")) {}

    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs.
        if (tshark_path().empty()) GTEST_SKIP() << "tshark is not installed (Debian: tshark)";
        pcap = w.dir() / "driver.pcap";
    }
    void TearDown() override {
        // Nothing may have been started after a skip or a failed start, hence the checks. The
        // server is stopped first, while the driver it works through is still there.
        if (w.server.started()) {
            w.server.signal(SIGTERM);
            w.server.wait();
        }
        if (w.driver.started()) {
            w.driver.signal(SIGTERM);
            w.driver.wait();
        }
    }

    // The driver comes first because the server reaches the segment through it. The printer names
    // go to the ports in order: HP is lpt1 and LASER is lpt2, which the expected texts rely on.
    void start(const fs::path& capture) {
        ASSERT_TRUE(w.start_driver({"--segment", w.segment(), "--capture", capture.string()}))
            << read_file(w.dir() / "pktdrv.err");
        ASSERT_TRUE(w.start_server(
            {"--lpt1", w.out("lpt1").string(), "--lpt2", w.out("lpt2").string(), "HP", "LASER"}))
            << read_file(w.dir() / "server.err");
    }

    decoded decode(const fs::path& file) {
        tshark_result r = tshark_fields(dissector_script(), file, COLUMNS, w.dir());
        decoded d;
        d.problems = r.problems;
        for (const auto& row : r.rows) {
            std::map<std::string, std::string> m;
            // A column that a frame lacks is stored as an empty string, so at() finds every name
            // of COLUMNS in every record.
            for (std::size_t i = 0; i < COLUMNS.size(); i++) m[COLUMNS[i]] = row[i];
            d.frames.push_back(m);
        }
        return d;
    }

    // Decodes the driver's capture until `info` shows up in it: the driver runs on and
    // writes on its own within a fraction of a second.
    decoded decode_when(const fs::path& file, const std::string& info) {
        decoded d;
        // Stops at a problem too, since a script that fails would not get better by waiting. If
        // the time runs out, the last decode is returned and the caller's checks fail on it.
        wait_until([&] {
            d = decode(file);
            return !d.problems.empty() || !d.info(info).empty();
        });
        return d;
    }

    station_addr server_address() { return driver_station(w); }

    int lanctl(const std::vector<std::string>& args, const std::string& log = "lanctl") {
        // The fixed address makes each lanctl run the same station, alpha. Its reservation of lpt2
        // and its refused cancel on lpt1 depend on that.
        std::vector<std::string> all{"--address", "02:00:00:00:00:a1"};
        all.insert(all.end(), args.begin(), args.end());
        return w.lanctl_run(all, log);
    }

    world w;
    fs::path pcap;
};

TEST_F(CaptureE2e, EveryKindOfFrameIsDecodedWithItsFields) {
    start(pcap);
    const std::string text = "hello, tarvelin\n";
    write_file(w.dir() / "job.txt", text);
    fs::path client_pcap = w.dir() / "lanctl.pcap";
    // Only this run writes the client's capture, so the last part of the test looks there for the
    // print job alone.
    ASSERT_EQ(lanctl({"--capture", client_pcap.string(), "print", "--printer", "LASER",
                      (w.dir() / "job.txt").string()}),
              0)
        << read_file(w.dir() / "lanctl.err");
    ASSERT_EQ(lanctl({"query", "LASER"}), 0);  // lpt2 now reserved by alpha
    // A printer that does not exist gives exit status 1, and its query and answer are looked up in
    // the capture below.
    ASSERT_EQ(lanctl({"query", "NOPE"}), 1);
    ASSERT_EQ(lanctl({"cancel", "1"}), 9);  // nothing of alpha's on lpt1
    // bravo takes lpt1; charlie is refused with BUSY.
    // Print data goes to the server's station: a reply comes from where a request went.
    station_addr server = server_address();
    raw_station bravo(w, BRAVO);
    // Command 0 is print data for lpt1, as 1 is for lpt2. The test picks the sequence numbers 500
    // and 600 so that it can name these frames later.
    bravo.send(frame(BRAVO, 0, 500, 1, "x", 60, &server));
    raw_station charlie(w, CHARLIE);
    // Bravo's byte in the output shows that the printer is bravo's. If charlie sent before that,
    // charlie might get the printer and no BUSY would come.
    ASSERT_TRUE(arrives(w.out("lpt1"), 1));
    charlie.send(frame(CHARLIE, 0, 600, 1, "y", 60, &server));

    std::string busy = "Printer HP currently in use by node 02:00:00:00:00:b2 (bravo).";
    // The BUSY is the last answer the test provokes, so once it is in the file the frames checked
    // below are there as well.
    decoded d = decode_when(pcap, "BUSY " + busy);
    ASSERT_EQ(d.problems, "");
    SCOPED_TRACE(d.all_info());

    auto query = d.info("QUERY LASER");
    ASSERT_FALSE(query.empty());
    EXPECT_EQ(query["tarvelin.cmd"], "3");
    EXPECT_EQ(query["tarvelin.name"], "LASER");
    auto reply = d.info("reply: LASER on lpt2");
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply["tarvelin.cmd"], "1");
    EXPECT_EQ(reply["tarvelin.port"], "2");
    EXPECT_EQ(reply["tarvelin.len"], "107");
    EXPECT_EQ(reply["tarvelin.name"], "LASER");
    // The dissector links an answer to its request by frame number, so this holds only if it
    // picked this very query.
    EXPECT_EQ(reply["tarvelin.request_in"], query["frame.number"]);
    EXPECT_EQ(reply["tarvelin.seq"], query["tarvelin.seq"]);
    // One value for each of the three ports; the third has no printer and shows "---". Only the
    // middle one is reserved, by alpha's query for LASER.
    EXPECT_EQ(reply["tarvelin.port_name"], joined({"HP", "LASER", "---"}));
    EXPECT_EQ(reply["tarvelin.reserved"], joined({"0", "1", "0"}));
    EXPECT_EQ(reply["tarvelin.buffered"], joined({"0", "0", "0"}));
    EXPECT_EQ(reply["tarvelin.owner"], "02:00:00:00:00:a1");
    EXPECT_EQ(reply["tarvelin.owner_name"], "alpha");
    EXPECT_FALSE(reply["tarvelin.free_buffers"].empty());
    EXPECT_FALSE(reply["tarvelin.time"].empty());

    // The job's one frame of data, acknowledged.
    std::map<std::string, std::string> data, ack;
    // lanctl chooses the sequence number itself, so the frame is found by its payload; its number
    // then leads to the ACK. The text is 16 bytes with its newline, hence "len 16".
    for (const auto& f : d.frames)
        if (f.at("tarvelin.data") == hex(text)) data = f;
    ASSERT_FALSE(data.empty());
    std::string seq = data["tarvelin.seq"];
    EXPECT_EQ(data["_ws.col.Info"], "PRINT_DATA lpt2 seq " + seq + " len 16");
    EXPECT_EQ(data["tarvelin.cmd"], "1");
    EXPECT_EQ(data["tarvelin.port"], "2");
    ack = d.info("ACK seq " + seq);
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(ack["tarvelin.cmd"], "9");
    EXPECT_EQ(ack["tarvelin.request_in"], data["frame.number"]);

    auto not_found = d.info("reply: NOPE not found");
    ASSERT_FALSE(not_found.empty());
    EXPECT_EQ(not_found["tarvelin.cmd"], "8");
    EXPECT_EQ(not_found["tarvelin.owner"], "");
    EXPECT_EQ(not_found["tarvelin.request_in"], d.info("QUERY NOPE")["frame.number"]);

    std::map<std::string, std::string> cancel;
    // Found by command code, because the info text contains a sequence number not known
    // beforehand.
    for (const auto& f : d.frames)
        if (f.at("tarvelin.cmd") == "4") cancel = f;
    ASSERT_FALSE(cancel.empty());
    EXPECT_EQ(cancel["_ws.col.Info"], "CANCEL lpt1 seq " + cancel["tarvelin.seq"]);
    EXPECT_EQ(cancel["tarvelin.port"], "1");
    // A cancel is answered with a screen copy under the cancel's own sequence number.
    auto screen = d.info("SCREEN_REPLY seq " + cancel["tarvelin.seq"]);
    ASSERT_FALSE(screen.empty()) << "the answer to a cancel";
    EXPECT_EQ(screen["tarvelin.request_in"], cancel["frame.number"]);
    EXPECT_EQ(screen["tarvelin.len"], "1121");

    std::map<std::string, std::string> request;
    for (const auto& f : d.frames)
        if (f.at("tarvelin.cmd") == "7") request = f;
    ASSERT_FALSE(request.empty()) << "the server's start was awaited with screen requests";
    EXPECT_EQ(request["_ws.col.Info"], "SCREEN_REQUEST seq " + request["tarvelin.seq"]);

    auto refused = d.info("BUSY " + busy);
    EXPECT_EQ(refused["tarvelin.busy_text"], busy);
    EXPECT_EQ(refused["tarvelin.cmd"], "11");
    EXPECT_EQ(refused["tarvelin.seq"], "600");
    // Charlie's own frame, number 600: the BUSY must point to it and not to bravo's number 500,
    // which went to the same port.
    EXPECT_EQ(refused["tarvelin.request_in"],
              d.info("PRINT_DATA lpt1 seq 600 len 1")["frame.number"]);

    // Nothing the real programs sent is flagged.
    for (const auto& f : d.frames) {
        if (f.at("eth.src") == "02:00:00:00:00:c3") continue;
        EXPECT_EQ(f.at("_ws.expert.message"), "") << "frame " << f.at("frame.number");
    }

    // lanctl's own side of its print job.
    pcap_file mine = read_pcap(read_file(client_pcap));
    // Checks the file's structure without tshark first, so that a damaged file is not taken for a
    // dissector error.
    ASSERT_TRUE(mine.ok) << mine.why;
    decoded c = decode(client_pcap);
    ASSERT_EQ(c.problems, "");
    EXPECT_FALSE(c.info("QUERY LASER").empty()) << c.all_info();
    // seq was read from the driver's capture; finding it here shows that both ends recorded the
    // same job.
    EXPECT_FALSE(c.info("PRINT_DATA lpt2 seq " + seq + " len 16").empty()) << c.all_info();
    EXPECT_FALSE(c.info("ACK seq " + seq).empty()) << c.all_info();
}

TEST_F(CaptureE2e, AScreenReplyShowsTheRowsOfTheScreen) {
    start(pcap);
    fs::path mine = w.dir() / "screen.pcap";
    ASSERT_EQ(lanctl({"--capture", mine.string(), "screen"}, "screen"), 0);
    // lanctl writes a line naming the server, then the 14 rows.
    std::istringstream out(read_file(w.dir() / "screen.out"));
    std::vector<std::string> shown;
    for (std::string line; std::getline(out, line);) shown.push_back(line);
    ASSERT_EQ(shown.size(), 15u);
    shown.erase(shown.begin());

    tshark_result r = tshark_fields(dissector_script(), mine, {"tarvelin.screen_row"}, w.dir());
    ASSERT_EQ(r.problems, "");
    std::vector<std::string> rows;
    // The capture also holds frames without this field; their rows are empty and left out.
    for (const auto& row : r.rows)
        if (!row[0].empty()) rows.push_back(row[0]);
    ASSERT_EQ(rows.size(), 1u) << "one SCREEN_REPLY";
    // All 14 rows come as repeated values of one field in a single frame, in the order lanctl
    // prints them.
    EXPECT_EQ(rows[0], joined(shown));
    EXPECT_NE(rows[0].find("╔══"), std::string::npos) << "box drawing as on the screen";
}

TEST_F(CaptureE2e, AFollowedCaptureShowsTheFramesLive) {
    start(pcap);
    std::string problem;
    std::string load;
    // Each argument goes into single quotes because the text is run by a shell, where a path with
    // a space would fall apart.
    for (const auto& a : tshark_script_args(dissector_script(), w.dir(), problem))
        load += " '" + a + "'";
    ASSERT_EQ(problem, "");
    // As a person would follow it; tail ends with the driver, and tshark with tail.
    auto o = w.options("live");
    // A home directory inside the test's own keeps tshark away from the user's personal settings.
    o.env.push_back("HOME=" + w.dir().string());
    // The arguments after the script become $0, $1 and $2: the driver's process number, the
    // capture and tshark. tail starts at byte 1, as tshark needs the file header, and -l makes
    // tshark write out each frame at once.
    process live({"/bin/sh", "-c",
                  "tail -c +1 -f --pid=\"$0\" \"$1\" | \"$2\" -n -l" + load +
                      " -i - -T fields -e _ws.col.Info",
                  std::to_string(w.driver.pid()), pcap.string(), tshark_path()},
                 o);
    ASSERT_EQ(lanctl({"query", "HP"}), 0);
    EXPECT_TRUE(wait_until([&] {
        return read_file(w.dir() / "live.out").find("reply: HP on lpt1\n") != std::string::npos;
    })) << read_file(w.dir() / "live.out")
        << read_file(w.dir() / "live.err");
    EXPECT_TRUE(w.driver.running()) << "shown while the driver runs on";
    // The driver has to be stopped before live.wait(), for nothing else ends the pipeline.
    w.driver.signal(SIGTERM);
    EXPECT_EQ(w.driver.wait(), 0);
    EXPECT_EQ(live.wait(), 0) << read_file(w.dir() / "live.err");
    // A Lua error need not change tshark's exit status, so its error output is searched as well.
    EXPECT_EQ(read_file(w.dir() / "live.err").find("Lua"), std::string::npos)
        << read_file(w.dir() / "live.err");
}

TEST_F(CaptureE2e, AHoldAnswersTheFrameThatFoundNoBuffer) {
    // A printer nobody reads keeps every buffer queued: the third frame finds none free.
    fs::path stuck = w.dir() / "stuck";
    ASSERT_EQ(mkfifo(stuck.c_str(), 0600), 0);
    ASSERT_TRUE(w.start_driver({"--segment", w.segment(), "--capture", pcap.string()}))
        << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server({"--buffers", "3", "--lpt1", stuck.string(), "HP"}))
        << read_file(w.dir() / "server.err");
    station_addr server = server_address();
    raw_station s(w, BRAVO);
    // The pause lets the server take one frame before the next comes. Which of the numbers 700 to
    // 705 is held is left open; the test reads it from the HOLD.
    for (uint32_t seq = 700; seq < 706; seq++) {
        s.send(frame(BRAVO, 0, seq, 1, "z", 60, &server));
        std::this_thread::sleep_for(20ms);
    }
    decoded d;
    std::map<std::string, std::string> hold;
    // decode_when does not fit here, since it needs the whole info text and the HOLD's number is
    // not known. hold keeps the first HOLD found.
    wait_until([&] {
        d = decode(pcap);
        for (const auto& f : d.frames)
            if (f.at("tarvelin.cmd") == "12" && hold.empty()) hold = f;
        return !d.problems.empty() || !hold.empty();
    });
    ASSERT_EQ(d.problems, "");
    ASSERT_FALSE(hold.empty()) << d.all_info();
    std::string seq = hold["tarvelin.seq"];
    EXPECT_EQ(hold["_ws.col.Info"], "HOLD seq " + seq);
    EXPECT_EQ(hold["tarvelin.request_in"],
              d.info("PRINT_DATA lpt1 seq " + seq + " len 1")["frame.number"]);
    EXPECT_EQ(hold["_ws.expert.message"], "");
}

TEST_F(CaptureE2e, MalformedFramesAreFlagged) {
    start(pcap);
    raw_station s(w, CHARLIE);
    // The expected texts follow from the sizes: 200 bytes less the 21-byte header leave 179 for
    // data, so a len of 300 runs over. The ACK and the NOT_FOUND have a size or len that the
    // dissector does not accept for that command.
    struct {
        std::vector<uint8_t> f;
        std::string expert;
    } cases[] = {
        {frame(CHARLIE, 0, 0, 0, "", 17), "Runt: 17 bytes, shorter than the 21-byte header"},
        {frame(CHARLIE, 200, 9002, 0, "", 60), "Unknown command"},
        {frame(CHARLIE, BUSY, 9003, 300, "Printer", 200),
         "len 300 runs beyond the frame (179 payload bytes)"},
        {frame(CHARLIE, ACK, 9004, 0, "", 100),
         "Reply of the wrong size: 100 bytes, len 0 (60 bytes, len 0 expected)"},
        {frame(CHARLIE, NOT_FOUND, 9005, 50, "", 100),
         "Reply of the wrong size: 100 bytes, len 50 (200 bytes, len 107 expected)"},
    };
    for (const auto& k : cases) s.send(k.f);
    decoded d = decode_when(pcap, "unknown command 200 seq 9002");
    ASSERT_EQ(d.problems, "");
    SCOPED_TRACE(d.all_info());
    std::vector<std::string> flagged;
    for (const auto& f : d.frames)
        if (f.at("eth.src") == "02:00:00:00:00:c3") flagged.push_back(f.at("_ws.expert.message"));
    // Charlie's frames stay in the order they were sent, so flagged[i] belongs to cases[i]. The
    // count is checked first, as the loop indexes both by it.
    ASSERT_EQ(flagged.size(), std::size(cases));
    for (std::size_t i = 0; i < flagged.size(); i++)
        EXPECT_EQ(flagged[i], cases[i].expert) << "case " << i;
}

TEST_F(CaptureE2e, ACaptureFifoWithoutAReaderDoesNotStopTheDriver) {
    fs::path fifo = w.dir() / "live";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    start(fifo);  // the server's start is answered while nobody reads
    ASSERT_EQ(lanctl({"query", "HP"}), 0);

    // Without O_NONBLOCK a read would wait for the driver's next bytes; with it, the loop below
    // ends as soon as the FIFO is empty.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string got;
    fs::path copy = w.dir() / "copy.pcap";
    decoded d;
    bool seen = wait_until([&] {
        // Each ask is a frame the driver takes, and a chance for it to find the reader.
        lanctl({"--timeout", "0.3", "query", "LASER"});
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
        // got grows from round to round and the copy is written whole each time, because tshark
        // needs the capture from its header on.
        write_file(copy, got);
        d = decode(copy);
        // Unlike decode_when, this does not stop at a problem: a copy taken in the middle of a
        // frame is incomplete, and the next round may complete it.
        return !d.info("reply: LASER on lpt2").empty();
    });
    close(fd);
    EXPECT_TRUE(seen) << d.problems << d.all_info();
    EXPECT_EQ(d.problems, "");
    EXPECT_TRUE(w.driver.running());
}

TEST_F(CaptureE2e, ASizeLimitRotatesTheDriversCapture) {
    // 2000 bytes: room for the header and one screen copy.
    ASSERT_TRUE(w.start_driver(
        {"--segment", w.segment(), "--capture", pcap.string(), "--capture-size", "0.002"}))
        << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server({"HP"})) << read_file(w.dir() / "server.err");
    // With pcap's 24-byte file header and 16-byte record header, one screen copy makes 24 + 16 +
    // 21 + 1121 = 1182 bytes. A second adds 1158 and would make 2340, over the limit of 2000.
    ASSERT_EQ(lanctl({"screen"}), 0);  // a second screen copy does not fit
    ASSERT_EQ(lanctl({"query", "HP"}), 0);
    fs::path older = pcap.string() + ".1";
    decoded d = decode_when(pcap, "reply: HP on lpt1");
    EXPECT_EQ(d.problems, "");
    EXPECT_FALSE(d.info("reply: HP on lpt1").empty()) << d.all_info();
    // The full file has moved to the name with ".1". Both must keep to the limit and be complete
    // captures, each with its own header and at least one frame.
    for (const auto& p : {pcap, older}) {
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_LE(fs::file_size(p), 2000u) << p;
        pcap_file f = read_pcap(read_file(p));
        EXPECT_TRUE(f.ok) << p << ": " << f.why;
        EXPECT_FALSE(f.records.empty()) << p;
    }
}

TEST_F(CaptureE2e, LanctlThroughADriverCapturesItsFrames) {
    start(pcap);
    process second({pktdrv_bin(), "--foreground", "--segment", w.segment(), "--vector", "0x61",
                    "--address", "02:00:00:00:00:b2"},
                   w.options("pktdrv2"));
    // The driver's entry for the vector shows up in the directory; lanctl must not start before it
    // is there.
    ASSERT_TRUE(wait_until([&] { return fs::exists(w.dir() / "0x61"); }))
        << read_file(w.dir() / "pktdrv2.err");
    fs::path mine = w.dir() / "vector.pcap";
    // Run directly and not through the fixture's lanctl, which adds --address, an option that does
    // not go with --vector.
    ASSERT_EQ(run({lanctl_bin(), "--vector", "0x61", "--capture", mine.string(), "query", "HP"},
                  w.options("lanctl")),
              0)
        << read_file(w.dir() / "lanctl.err");
    second.signal(SIGTERM);
    second.wait();
    decoded d = decode(mine);
    EXPECT_EQ(d.problems, "");
    auto q = d.info("QUERY HP");
    auto r = d.info("reply: HP on lpt1");
    ASSERT_FALSE(q.empty()) << d.all_info();
    ASSERT_FALSE(r.empty()) << d.all_info();
    // The frames carry the second driver's address, since lanctl has none of its own when it goes
    // through a vector.
    EXPECT_EQ(q["eth.src"], "02:00:00:00:00:b2");
    EXPECT_EQ(r["tarvelin.request_in"], q["frame.number"]);
}

TEST(CaptureVeth, TheDriverOnAnInterfaceCapturesWhatItsProgramsTake) {
    if (tshark_path().empty()) GTEST_SKIP() << "tshark is not installed (Debian: tshark)";
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and a veth pair";
    veth_pair net("tvc");
    ASSERT_TRUE(net.ok) << "could not set up the namespaces and the veth pair";

    world a("cap-veth-a"), b("cap-veth-b");
    // Set before anything is started, so that the programs of each world run in their own
    // namespace.
    a.wrap = net.in(net.ns_a);
    b.wrap = net.in(net.ns_b);
    b.attach = {"--interface", net.if_b};
    fs::path pcap = a.dir() / "driver.pcap";
    EXPECT_TRUE(a.start_driver({"--interface", net.if_a, "--capture", pcap.string()}))
        << read_file(a.dir() / "pktdrv.err");
    EXPECT_TRUE(a.start_server({"HP"}, &b)) << read_file(a.dir() / "server.err");
    // Only what the driver's programs take goes into its capture.
    EXPECT_TRUE(send_foreign_frame(net.ns_b, net.if_b, driver_station(a)));
    EXPECT_EQ(b.lanctl_run({"query", "HP"}, "lanctl"), 0);
    // Both programs have ended before the file is read, so one decode is enough and no waiting is
    // needed.
    a.server.signal(SIGTERM);
    a.server.wait();
    a.driver.signal(SIGTERM);
    a.driver.wait();
    tshark_result r =
        tshark_fields(dissector_script(), pcap,
                      {"frame.number", "_ws.col.Info", "tarvelin.request_in", "eth.type"}, a.dir());
    EXPECT_EQ(r.problems, "");
    std::string query, answer, infos;
    for (const auto& row : r.rows) {
        infos += row[0] + " " + row[1] + "\n";
        // The foreign frame has type 0x88B5 and would show here if the driver had recorded it.
        EXPECT_EQ(row[3], "0x8086") << "frame " << row[0] << ": " << row[1];
        if (row[1] == "QUERY HP") query = row[0];
        if (row[1] == "reply: HP on lpt1") answer = row[2];
    }
    // Needed beside the comparison: if neither frame were found, two empty strings would be equal.
    EXPECT_FALSE(query.empty()) << infos;
    EXPECT_EQ(answer, query) << infos;
}

TEST(CaptureStart, AFileThatCannotBeWrittenStopsTheStartWithOneLine) {
    world w("cap-start");
    // The directory "missing" is never made, so the open fails with the error text expected below.
    std::string bad = (w.dir() / "missing" / "x.pcap").string();
    std::string line = "capture " + bad + ": open: No such file or directory\n";
    for (bool journal : {true, false}) {
        auto o = w.options("pktdrv");
        // Removed before each round, so that the comparison sees the line of this round alone.
        fs::remove(o.err);
        // A service's log carries the error's priority; a plain file does not.
        if (journal) o.env.push_back(journal_stream_of(o.err));
        EXPECT_EQ(
            run({pktdrv_bin(), "--foreground", "--segment", w.segment(), "--capture", bad}, o), 1);
        EXPECT_EQ(read_file(o.err), (journal ? "<3>pktdrv: " : "pktdrv: ") + line);
    }
    // lanctl reports the same line under its own name, but exits with 4 where the driver exits
    // with 1.
    EXPECT_EQ(w.lanctl_run({"--capture", bad, "screen"}, "lanctl"), 4);
    EXPECT_EQ(read_file(w.dir() / "lanctl.err"), "lanctl: " + line);
}

TEST(TsharkGuard, AScriptThatFailsIsCaught) {
    if (tshark_path().empty()) GTEST_SKIP() << "tshark is not installed (Debian: tshark)";
    temp_dir dir("cap-guard");
    // One frame of the service: the header and nothing else.
    std::string f(60, '\0');
    // The lengths are given because the addresses contain zero bytes, at which a plain C string
    // would end.
    f.replace(0, 6, "\xff\xff\xff\xff\xff\xff", 6);
    f.replace(6, 6, "\x02\x00\x00\x00\x00\xc3", 6);
    f[12] = char(0x80);
    f[13] = char(0x86);
    f[14] = char(SCREEN_REQUEST);
    std::string file(24, '\0');
    // A pcap header with the low byte first: the magic number, version 2.4, a frame limit of
    // 0xFFFF and link type 1, Ethernet.
    const unsigned char header[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4, 0, 0, 0, 0, 0,
                                      0,    0,    0,    0,    0xff, 0xff, 0, 0, 1, 0, 0, 0};
    file.assign(reinterpret_cast<const char*>(header), 24);
    // Time zero, then the captured and the original length, both 60.
    const unsigned char rec[16] = {0, 0, 0, 0, 0, 0, 0, 0, 60, 0, 0, 0, 60, 0, 0, 0};
    file.append(reinterpret_cast<const char*>(rec), 16);
    file += f;
    write_file(dir.path() / "one.pcap", file);

    std::string script = read_file(dissector_script());
    // The unchanged script must work on this file first; only then do the failures below come from
    // the changes made to it.
    tshark_result good = tshark_fields(dissector_script(), dir.path() / "one.pcap",
                                       {"frame.number", "_ws.col.Info"}, dir.path());
    EXPECT_EQ(good.problems, "");
    ASSERT_EQ(good.rows.size(), 1u);
    EXPECT_EQ(good.rows[0][1], "SCREEN_REQUEST seq 0");

    // The second script adds nil to a number, which Lua refuses when the line runs, not when it
    // loads. 28 is the length of the text replaced. That text must occur in the dissector exactly
    // so, or find returns npos and replace throws.
    struct {
        const char* what;
        std::string text;
    } broken[] = {
        {"a syntax error", script + "\nthis is not lua\n"},
        {"an error on every frame",
         std::string(script).replace(script.find("local cmd = buf(0, 1):uint()"), 28,
                                     "local cmd = buf(0, 1):uint() + nil")},
    };
    for (const auto& b : broken) {
        write_file(dir.path() / "broken.lua", b.text);
        tshark_result r = tshark_fields(dir.path() / "broken.lua", dir.path() / "one.pcap",
                                        {"frame.number"}, dir.path());
        EXPECT_NE(r.problems, "") << b.what;
    }
}

TEST(TsharkGuard, RandomFramesNeverBreakTheDissector) {
    if (tshark_path().empty()) GTEST_SKIP() << "tshark is not installed (Debian: tshark)";
    temp_dir dir("cap-random");
    std::string err;
    fs::path file = dir.path() / "random.pcap";
    {
        // The inner block ends the capture's life before tshark reads the file.
        auto c = open_capture(file.string(), 0, err);
        ASSERT_TRUE(c) << err;
        // A fixed seed gives the same frames in every run, so a failure can be repeated.
        std::mt19937 gen(16);
        for (int i = 0; i < 3000; i++) {
            // Every command code, lengths around the ones that matter, the rest random.
            std::size_t sizes[] = {14, 15, 20, 21, 60, 128, 200, 1514};
            // Every third frame has a random size from 14 to 14 + 1500 = 1514; the others take one
            // from the list, such as 20 and 21 on either side of a full header.
            std::size_t n = i % 3 ? sizes[gen() % 8] : 14 + gen() % 1501;
            std::vector<uint8_t> f(n);
            for (auto& b : f) b = uint8_t(gen());
            f[0] &= 0xFE;  // not all broadcast: answers find their requests
            f[12] = 0x80;
            f[13] = 0x86;
            // A 14-byte frame has no command byte. The codes 0 to 12 take turns, and every
            // sixteenth frame gets a random one.
            if (n > 14) f[14] = uint8_t(i % 16 == 15 ? gen() : i % 13);
            // Half of the frames with a full header get a len below 1600, near real frame sizes; a
            // random 16-bit number would mostly be far beyond them. The low byte comes first: 1121
            // is 0x0461, stored as 61 04.
            if (n >= 21 && i % 2) {
                uint16_t len = uint16_t(gen() % 1600);
                f[19] = uint8_t(len);
                f[20] = uint8_t(len >> 8);
            }
            c->record(f.data(), f.size());
        }
    }
    tshark_result r = tshark_fields(dissector_script(), file, {"frame.number"}, dir.path());
    EXPECT_EQ(r.problems, "");
    // The count shows that tshark went through to the last frame and did not stop early without a
    // message.
    EXPECT_EQ(r.rows.size(), 3000u);
}

}  // namespace
