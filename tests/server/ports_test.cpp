// The port table: names from the command line, reservation time-outs and the sharing
// of the receive permission.
#include <gtest/gtest.h>

#include "console/ticks.h"
#include "core_fixture.h"

namespace {

// Drives the port table with command lines, delivered frames and a clock moved by hand, then
// checks the table and often the text screen too, so that state and display cannot drift apart.
// Reservations begin with a delivered frame and are ended by ports_check_timeouts once enough
// ticks have passed. Where a state is hard to reach that way, a test writes port_table or
// free_count itself after start and before the call it checks.
class ports : public core_fixture {};

struct names_case {
    std::vector<std::string> args;
    const char* names[3];
};

TEST_F(ports, NamesFromTheCommandLine) {
    // Names are upper-cased and cut to ten characters, so "laserjet4plus" becomes "LASERJET4P".
    // "nul" in any case means no name, but only as the whole word: "nullprinter" is kept and cut.
    // A fourth name is ignored, and the byte E4 passes unchanged.
    const names_case cases[] = {
        {{}, {"---", "---", "---"}},
        {{"nul", "hp"}, {"---", "HP", "---"}},
        {{"Nul", "NUL", "nUl"}, {"---", "---", "---"}},
        {{"laserjet4plus", "laserjet4p", "nullprinter"},
         {"LASERJET4P", "LASERJET4P", "NULLPRINTE"}},
        {{"a", "b", "c", "d"}, {"A", "B", "C"}},
        {{"h\xE4p-1"}, {"H\xE4P-1", "---", "---"}},
    };
    for (const auto& c : cases) {
        start(6, c.args);
        for (int p = 0; p < 3; ++p) {
            SCOPED_TRACE(c.names[p]);
            EXPECT_STREQ(c.names[p], port_table[p].name);
            std::string shown = c.names[p];
            // Padded to the full width of the column, so characters left over from a longer name
            // would show up as a difference.
            shown.resize(10, ' ');
            EXPECT_EQ(shown, screen_text(10, port_row(p), 10));
            EXPECT_EQ("+", screen_text(43, port_row(p), 1));
            EXPECT_EQ(0, port_table[p].active);
            EXPECT_EQ(1, port_table[p].may_receive);
        }
    }
}

TEST_F(ports, ControlCharactersInANameShowAsPlainText) {
    start(6, {"a\nb"});
    // A newline written as such could move the output to the next row; the check after this one
    // looks there.
    EXPECT_EQ("A?B", screen_text(10, 7, 3));
    EXPECT_EQ(static_cast<char>(0xC7), screen_row(8)[0]) << "row 8 untouched";
}

TEST_F(ports, EveryPortIsFreeFromTheStart) {
    start(6);
    deliver(make_frame(STATION_A, 0, 1, 1, "a"));
    EXPECT_EQ(ACK, frame_cmd(take_reply().data()));
}

TEST_F(ports, MinAndMaxIndexBreakTiesLow) {
    // On a tie the lowest index wins: 5, 0, 5 has its maximum at 0. The pair -32768 and 32767
    // would go wrong if values were compared by a 16-bit difference.
    struct {
        int16_t a, b, c;
        int min, max;
    } const cases[] = {
        {0, 0, 5, 0, 2},   {5, 5, 0, 2, 0}, {5, 0, 5, 1, 0},
        {1, 2, 3, 0, 2},   {3, 2, 1, 2, 0}, {2, 2, 2, 0, 0},
        {-1, 0, -1, 0, 1}, {4, 1, 7, 1, 2}, {-32768, 32767, 0, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.min, min_index3(c.a, c.b, c.c)) << c.a << " " << c.b << " " << c.c;
        EXPECT_EQ(c.max, max_index3(c.a, c.b, c.c)) << c.a << " " << c.b << " " << c.c;
    }
}

TEST_F(ports, SetMayReceiveWritesOnlyOnChange) {
    start(6);
    // Row 9, column 43 counted from one, two bytes a cell: (8 * 80 + 42) * 2 = 1364. The planted
    // character survives only if setting an unchanged value writes nothing.
    pc_video_segment(0xB800)[((9 - 1) * 80 + 42) * 2] = '#';
    set_may_receive(1, 1);
    EXPECT_EQ("#", screen_text(43, 9, 1));
    set_may_receive(1, 0);
    EXPECT_EQ("-", screen_text(43, 9, 1));
    EXPECT_EQ(0, port_table[1].may_receive);
    set_may_receive(1, 1);
    EXPECT_EQ("+", screen_text(43, 9, 1));
}

struct balance_case {
    bool reserved[3];
    int16_t backlog[3];
    const char* marks;  // rcv column of lpt1, lpt2, lpt3 afterwards
};

TEST_F(ports, BalanceReceiveSharesByBacklog) {
    // With at most one port reserved, all may receive. With two, the port with the largest backlog
    // is held back, even a free one: 5, 5, 0 stops lpt1, the lower of the tie. With three, only
    // the smallest backlog goes on, so 4, 1, 7 leaves lpt2. Equal backlogs hold nobody back.
    const balance_case cases[] = {
        {{false, false, false}, {4, 1, 7}, "+++"},
        {{true, false, false}, {4, 1, 7}, "+++"},
        {{true, true, true}, {4, 1, 7}, "-+-"},
        {{true, true, false}, {3, 9, 0}, "+-+"},
        {{false, true, true}, {5, 5, 0}, "-++"},
        {{true, true, true}, {2, 2, 2}, "+++"},  // all equal: nobody is held back
        {{true, true, false}, {0, 0, 0}, "+++"},
        {{true, true, true}, {0, 0, 5}, "+--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marks);
        start(6);
        for (int p = 0; p < 3; ++p) {
            set_may_receive(p, 0);  // every mark must be set again by the balance
            port_table[p].may_receive = 0;
            port_table[p].active = c.reserved[p];
            if (c.reserved[p]) port_table[p].last_time = static_cast<int32_t>(START);
            port_table[p].buffered = c.backlog[p];
        }
        free_count = 0;  // no permission comes back from plenty of buffers
        balance_receive();
        std::string marks;
        for (int p = 0; p < 3; ++p) {
            marks += screen_text(43, port_row(p), 1);
            EXPECT_EQ(c.marks[p] == '+', port_table[p].may_receive == 1) << p;
        }
        EXPECT_EQ(c.marks, marks);
    }
}

TEST_F(ports, ReservationEndsAfter560Ticks) {
    start(6);
    deliver(make_frame(STATION_A, 2, 1, 1, "a"));
    // One tick short of the limit; the reservation must end on the 560th tick, not before.
    pc_clock_advance(559);
    EXPECT_EQ(1, ports_check_timeouts());
    EXPECT_EQ("02:60:8c:65:19:78", screen_text(24, 11, 17));
    pc_clock_advance(1);
    EXPECT_EQ(0, ports_check_timeouts());
    EXPECT_EQ(0, port_table[2].active);
    EXPECT_EQ(station{},
              (station{port_table[2].owner[0], port_table[2].owner[1], port_table[2].owner[2],
                       port_table[2].owner[3], port_table[2].owner[4], port_table[2].owner[5]}));
    EXPECT_EQ("**:**:**:**:**:**", screen_text(24, 11, 17));
    EXPECT_EQ("star", screen_text(46, 11, 4)) << "the name column keeps the last owner";
}

TEST_F(ports, ReservationAcrossMidnight) {
    start(6);
    // Set before the frame, so the reservation is stamped 100 ticks before midnight and the count
    // starts over while it runs: 100 + 459 = 559 ticks have passed at the first check.
    pc_clock_set(TICKS_PER_DAY - 100);
    deliver(make_frame(STATION_A, 0, 1, 1, "a"));
    pc_clock_advance(100 + 459);  // 459 ticks after midnight
    EXPECT_EQ(1, ports_check_timeouts());
    pc_clock_advance(1);
    EXPECT_EQ(0, ports_check_timeouts());
}

TEST_F(ports, HeldBackPortKeepsItsReservation) {
    start(6);
    deliver(make_frame(STATION_A, 0, 1, 1, "a"));
    set_may_receive(0, 0);
    free_count = 0;
    // 6000 ticks in all, far over 560. A port that may not receive does not age, since its station
    // has no chance to send.
    for (int i = 0; i < 10; ++i) {
        pc_clock_advance(600);
        EXPECT_EQ(1, ports_check_timeouts());
    }
    // One buffer more than port_quota is enough for the check itself to give the permission back.
    free_count = static_cast<uint16_t>(port_quota + 1);
    EXPECT_EQ(1, ports_check_timeouts()) << "permission back, the clock starts now";
    EXPECT_EQ("+", screen_text(43, 7, 1));
    pc_clock_advance(560);
    EXPECT_EQ(0, ports_check_timeouts());
}

TEST_F(ports, FreePortHeldBackStaysFreeForOthers) {
    start(6);
    deliver(make_frame(STATION_A, 2, 1, 1, "a"));
    // Takes the first station's reply away, so that the ACK checked at the end is the second
    // station's.
    take_reply();
    pc_clock_advance(RESERVE_TICKS);
    EXPECT_EQ(0, ports_check_timeouts());
    set_may_receive(2, 0);  // as balance_receive may leave a free port with a backlog
    free_count = 0;
    pc_clock_advance(10);
    // Being held back keeps a reservation alive but must not create one on a port that nobody
    // owns.
    EXPECT_EQ(0, ports_check_timeouts());
    // The real count of the free list replaces the forced zero before the next frame needs a
    // buffer.
    free_count = queue_count(&free_list);
    deliver(make_frame(STATION_B, 2, 1, 1, "b"));
    EXPECT_EQ(ACK, frame_cmd(take_reply().data()));
    EXPECT_EQ(0, std::memcmp(port_table[2].owner, STATION_B.data(), 6));
}

}  // namespace
