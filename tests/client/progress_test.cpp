// The progress bar: drawn on a terminal only, with the bytes, the share and the rate.
#include "client/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <thread>

namespace {

// Draws the bar on the slave side of a pseudo-terminal and reads the master side back as text,
// then repeats the run on a plain file, which must stay empty. The reading stops at the first read
// that brings nothing, be it the end or an error.
std::string drain(int fd) {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

TEST(Progress, DrawnOnATerminal) {
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Without this, drain() could block on a terminal with nothing left to read.
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::FILE* term = fdopen(slave, "w");
    {
        progress_bar bar(term, 4096);
        bar.update(1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));  // long enough for a rate
        bar.update(2048);
        bar.finish();
    }
    std::fclose(term);
    std::string shown = drain(master);
    close(master);
    EXPECT_NE(shown.find("1.0 KiB of 4.0 KiB [######"), std::string::npos) << shown;
    // The bar is 24 columns wide: 2048 of 4096 fills 12 of them, and 1024 fills 6.
    EXPECT_NE(shown.find("2.0 KiB of 4.0 KiB [############            ]"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("/s"), std::string::npos) << shown;
    EXPECT_EQ(shown.back(), '\n');
}

TEST(Progress, SilentElsewhere) {
    std::FILE* file = tmpfile();
    {
        progress_bar bar(file, -1);
        bar.update(100);
        bar.finish();
    }
    EXPECT_EQ(std::ftell(file), 0);
    std::fclose(file);
}

}  // namespace
