// The print job's frames and flow control, against a scripted server.
#include "client/print_job.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "fake_segment.h"

namespace {

const station_addr CLIENT = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
const station_addr SERVER = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// Where an answer is left out on purpose: short, so the resend comes soon, yet long
// beside the responder's usual answer, which would otherwise cause a second resend.
const milliseconds LOST_ACK{200};

class memory_source : public print_source {
  public:
    explicit memory_source(std::string data) : data_(std::move(data)) {}
    ssize_t fill(uint8_t* buf, std::size_t cap, std::string&) override {
        std::size_t n = std::min(cap, data_.size() - at_);
        std::memcpy(buf, data_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    long long total() const override { return static_cast<long long>(data_.size()); }

  private:
    std::string data_;
    std::size_t at_ = 0;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// What a server would print: the data of each new seq once, repeats skipped.
std::string printed(const std::vector<frame_bytes>& frames) {
    std::string out;
    bool any = false;
    uint32_t last = 0;
    for (const auto& f : frames) {
        uint32_t seq = frame_seq(f.data());
        if (any && seq == last) continue;
        any = true;
        last = seq;
        out.append(reinterpret_cast<const char*>(f.data() + FRAME_HEADER), frame_len(f.data()));
    }
    return out;
}

class PrintJob : public ::testing::Test {
  protected:
    void SetUp() override {
        client_stop = false;
        // An answered frame never waits this out; a shorter wait would resend a frame whose
        // ACK is merely late on a loaded machine, and the frame counts would not hold.
        limits.ack = milliseconds(5000);
        limits.silence = milliseconds(300);
        limits.hold_pause = milliseconds(5);
        limits.busy_pause = milliseconds(5);
        limits.wait = milliseconds(2000);
        notes = tmpfile();
    }
    void TearDown() override {
        std::fclose(notes);
        client_stop = false;
    }

    client_status print(const std::string& data, int port = 1, uint32_t first_seq = 100) {
        memory_source src(data);
        print_job job;
        job.server = SERVER;
        job.port = port;
        job.first_seq = first_seq;
        return run_print(client, job, src, limits, nullptr, notes, outcome, err);
    }

    std::string notes_text() {
        std::fflush(notes);
        std::rewind(notes);
        std::string s;
        char buf[256];
        while (std::fgets(buf, sizeof buf, notes)) s += buf;
        return s;
    }

    fake_hub hub;
    fake_station& client = hub.join(CLIENT);
    client_limits limits;
    print_outcome outcome;
    std::string err;
    std::FILE* notes = nullptr;
};

void ack_all(responder& r, const frame_bytes& f) {
    r.reply(f, ACK, ACK_SEND_LEN);
}

TEST_F(PrintJob, FramesAreRequestsByteForByte) {
    responder server(hub, SERVER, ack_all);
    std::string data = pattern(2 * DATA_MAX + 14);
    ASSERT_EQ(print(data, 2, 0xFFFFFFFE), ST_OK) << err;

    auto frames = server.received();
    ASSERT_EQ(frames.size(), 4u);
    const std::size_t lens[] = {DATA_MAX, DATA_MAX, 14, 0};
    const uint32_t seqs[] = {0xFFFFFFFE, 0xFFFFFFFF, 0, 1};  // 0 follows 0xFFFFFFFF
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> want = {0x02,
                                     0x00,
                                     0x00,
                                     0x00,
                                     0x00,
                                     0x01,  // dest
                                     0x02,
                                     0x00,
                                     0x00,
                                     0x00,
                                     0x00,
                                     0x10,  // src
                                     0x80,
                                     0x86,  // type
                                     2,     // cmd: lpt3
                                     static_cast<uint8_t>(seqs[i]),
                                     static_cast<uint8_t>(seqs[i] >> 8),
                                     static_cast<uint8_t>(seqs[i] >> 16),
                                     static_cast<uint8_t>(seqs[i] >> 24),
                                     static_cast<uint8_t>(lens[i]),
                                     static_cast<uint8_t>(lens[i] >> 8)};
        want.insert(want.end(), data.begin() + at, data.begin() + at + lens[i]);
        at += lens[i];
        want.resize(std::max<std::size_t>(want.size(), 60), 0);  // padding is zero
        EXPECT_EQ(frames[i], want) << "frame " << i;
    }
    EXPECT_EQ(outcome.acked, data.size());
    EXPECT_EQ(outcome.frames, 4u);
}

TEST_F(PrintJob, EmptyInputIsOneFrameWithoutData) {
    responder server(hub, SERVER, ack_all);
    ASSERT_EQ(print(""), ST_OK) << err;
    auto frames = server.received();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), FRAME_MIN);
    EXPECT_EQ(frame_len(frames[0].data()), 0);
    EXPECT_EQ(frame_seq(frames[0].data()), 100u);
}

TEST_F(PrintJob, ProbeOpensTheJobWithoutData) {
    responder server(hub, SERVER, ack_all);
    memory_source src(pattern(10));
    print_job job;
    job.server = SERVER;
    job.first_seq = 41;
    job.probe = true;
    ASSERT_EQ(run_print(client, job, src, limits, nullptr, notes, outcome, err), ST_OK) << err;
    auto frames = server.received();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frame_len(frames[0].data()), 0);
    EXPECT_EQ(frame_seq(frames[0].data()), 41u);
    EXPECT_EQ(frame_len(frames[1].data()), 10);
    EXPECT_EQ(frame_seq(frames[1].data()), 42u);
    EXPECT_EQ(frame_seq(frames[2].data()), 43u);
    EXPECT_TRUE(outcome.sent);
    EXPECT_EQ(outcome.last_sent, 43u);
}

TEST_F(PrintJob, LostAckResendsTheSameFrame) {
    limits.ack = LOST_ACK;
    std::atomic<int> seen{0};
    responder server(hub, SERVER, [&](responder& r, const frame_bytes& f) {
        if (++seen == 2) return;  // the ACK of the second frame is lost
        r.reply(f, ACK, ACK_SEND_LEN);
    });
    std::string data = pattern(3 * DATA_MAX);
    ASSERT_EQ(print(data), ST_OK) << err;

    auto frames = server.received();
    ASSERT_EQ(frames.size(), 5u);  // 3 data frames, one resent, the end
    EXPECT_EQ(frames[1], frames[2]) << "the resent frame differs";
    for (std::size_t i = 1; i < frames.size(); ++i) {
        uint32_t step = frame_seq(frames[i].data()) - frame_seq(frames[i - 1].data());
        EXPECT_LE(step, 1u) << "seq skipped at frame " << i;
    }
    EXPECT_EQ(printed(frames), data);
}

TEST_F(PrintJob, HoldSendsTheFrameAgainLater) {
    std::atomic<int> holds{0};
    responder server(hub, SERVER, [&](responder& r, const frame_bytes& f) {
        bool second = frame_seq(f.data()) == 101;
        if (second && holds < 2) {
            ++holds;
            r.reply(f, HOLD, HOLD_SEND_LEN);
            return;
        }
        r.reply(f, ACK, ACK_SEND_LEN);
    });
    std::string data = pattern(2 * DATA_MAX + 1);
    ASSERT_EQ(print(data), ST_OK) << err;
    auto frames = server.received();
    ASSERT_EQ(frames.size(), 6u);  // 3 data frames, the second sent thrice, the end
    EXPECT_EQ(frames[1], frames[2]);
    EXPECT_EQ(frames[1], frames[3]);
    EXPECT_EQ(printed(frames), data);
}

std::string busy_text() {
    return "Printer HP currently in use by node 02:00:00:00:00:99 (BOB).";
}

void reply_busy(responder& r, const frame_bytes& f) {
    std::string t = busy_text();
    r.reply(f, BUSY, BUSY_SEND_LEN, reinterpret_cast<const uint8_t*>(t.c_str()),
            static_cast<uint16_t>(t.size()));
}

TEST_F(PrintJob, BusyIsToldOnceAndWaitedOut) {
    std::atomic<int> refusals{0};
    responder server(hub, SERVER, [&](responder& r, const frame_bytes& f) {
        if (refusals < 3) {
            ++refusals;
            reply_busy(r, f);
            return;
        }
        r.reply(f, ACK, ACK_SEND_LEN);
    });
    std::string data = pattern(100);
    ASSERT_EQ(print(data), ST_OK) << err;
    std::string told = notes_text();
    std::size_t first = told.find(busy_text());
    ASSERT_NE(first, std::string::npos) << told;
    EXPECT_EQ(told.find(busy_text(), first + 1), std::string::npos) << "told twice: " << told;
    EXPECT_EQ(printed(server.received()), data);
}

TEST_F(PrintJob, BusyBeyondTheWaitLimitFails) {
    limits.wait = milliseconds(60);
    responder server(hub, SERVER, reply_busy);
    EXPECT_EQ(print(pattern(10)), ST_WAIT_LIMIT);
    EXPECT_NE(err.find("still in use"), std::string::npos) << err;
    EXPECT_EQ(outcome.acked, 0u);
}

TEST_F(PrintJob, HoldBeyondTheWaitLimitFails) {
    limits.wait = milliseconds(60);
    // Data is held back; the empty frame is taken, as the server never holds one.
    responder server(hub, SERVER, [](responder& r, const frame_bytes& f) {
        if (frame_len(f.data()) == 0) {
            r.reply(f, ACK, ACK_SEND_LEN);
        } else {
            r.reply(f, HOLD, HOLD_SEND_LEN);
        }
    });
    EXPECT_EQ(print(pattern(10)), ST_WAIT_LIMIT);
    // Given up, the port is given back at once: the held frame's seq, empty.
    auto got = server.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(frame_len(got.back().data()), 0);
    EXPECT_EQ(frame_seq(got.back().data()), 100u);
}

TEST_F(PrintJob, SilentServerFailsAfterTheSilenceLimit) {
    limits.ack = milliseconds(20);
    responder server(hub, SERVER, [](responder&, const frame_bytes&) {});
    auto start = client_clock::now();
    EXPECT_EQ(print(pattern(10)), ST_NO_ANSWER);
    EXPECT_GE(client_clock::now() - start, limits.silence);
    // Resent at the ACK interval, not flooded and not given up early.
    auto n = server.received().size();
    EXPECT_GE(n, 5u);
    EXPECT_LE(n, 20u);
}

TEST_F(PrintJob, FirstFrameMayWaitOutAnOldReservation) {
    // Frames out of sequence get no reply until the server drops the old reservation.
    limits.ack = milliseconds(20);
    std::atomic<int> ignored{0};
    responder server(hub, SERVER, [&](responder& r, const frame_bytes& f) {
        if (ignored < 20) {
            ++ignored;
            return;
        }
        r.reply(f, ACK, ACK_SEND_LEN);
    });
    memory_source src(pattern(50));
    print_job job;
    job.server = SERVER;
    job.first_seq = 7;
    job.first_silence = milliseconds(3000);
    ASSERT_EQ(run_print(client, job, src, limits, nullptr, notes, outcome, err), ST_OK) << err;
    EXPECT_EQ(outcome.acked, 50u);
}

TEST_F(PrintJob, ForeignFramesAreIgnored) {
    // Another station answers first with ACKs of the wrong seq, the wrong reply code or
    // from the wrong address: none of them may let the next frame go.
    limits.ack = LOST_ACK;
    const station_addr ROGUE = {0x02, 0, 0, 0, 0, 0x66};
    fake_station& rogue = hub.join(ROGUE);
    std::atomic<int> seen{0};
    responder server(hub, SERVER, [&](responder& r, const frame_bytes& f) {
        std::vector<uint8_t> fake(60);
        std::string e;
        frame_reply_header(fake.data(), 60, f.data(), ROGUE.data(), ACK, 0);
        rogue.send(fake.data(), fake.size(), e);  // wrong src
        frame_reply_header(fake.data(), 60, f.data(), SERVER.data(), ACK, 0);
        set_frame_seq(fake.data(), frame_seq(f.data()) + 1);
        rogue.send(fake.data(), fake.size(), e);  // wrong seq
        frame_reply_header(fake.data(), 60, f.data(), SERVER.data(), SCREEN_REPLY, 0);
        rogue.send(fake.data(), fake.size(), e);  // wrong code
        if (++seen % 2 == 1) return;              // the real ACK comes only for the resend
        r.reply(f, ACK, ACK_SEND_LEN);
    });
    std::string data = pattern(DATA_MAX + 5);
    ASSERT_EQ(print(data), ST_OK) << err;
    auto frames = server.received();
    ASSERT_EQ(frames.size(), 6u);  // every frame sent twice
    EXPECT_EQ(printed(frames), data);
}

TEST_F(PrintJob, InterruptEndsWithAFrameWithoutData) {
    std::atomic<int> seen{0};
    responder server(hub, SERVER, [&](responder& r, const frame_bytes& f) {
        if (++seen == 2) client_stop = true;
        r.reply(f, ACK, ACK_SEND_LEN);
    });
    EXPECT_EQ(print(pattern(5 * DATA_MAX)), ST_INTERRUPTED);
    // The last frame may still be on its way to the responder's record.
    auto frames = server.received_at_least(3);
    ASSERT_GE(frames.size(), 3u);
    const frame_bytes& last = frames.back();
    EXPECT_EQ(frame_len(last.data()), 0);
    // The seq in flight: the next after the last one taken, or a repeat of it.
    uint32_t prev = frame_seq(frames[frames.size() - 2].data());
    EXPECT_LE(frame_seq(last.data()) - prev, 1u);
    EXPECT_LT(frames.size(), 7u) << "went on after the interrupt";
}

}  // namespace
