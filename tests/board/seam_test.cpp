#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/board_sim.h"

namespace fs = std::filesystem;

// Board paths resolve inside the board directory only while one is active, and
// a plain board file is read through the seam like any file.
TEST(BoardSeam, PathsResolveInsideTheBoardDirectory) {
    fs::path dir = fs::temp_directory_path() / ("qxseam." + std::to_string(getpid()));
    fs::create_directories(dir / "proc");
    {
        int fd = ::open((dir / "proc/cmdline").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "mtdparts=x", 10), 10);
        ::close(fd);
    }
    board::sim::set_dir(dir.string() + "/");
    EXPECT_TRUE(board::simulated());
    EXPECT_EQ(board::path("/proc/cmdline"), dir.string() + "/proc/cmdline");
    EXPECT_EQ(board::path("/home/plovan/x"), "/home/plovan/x");

    int fd = board::open("/proc/cmdline", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    char buf[32] = {};
    EXPECT_EQ(board::read(fd, buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "mtdparts=x");
    EXPECT_EQ(board::close(fd), 0);
    EXPECT_LT(board::open("/dev/absent", O_RDONLY), 0);

    board::sim::set_dir("");
    EXPECT_FALSE(board::simulated());
    EXPECT_EQ(board::path("/proc/cmdline"), "/proc/cmdline");
    fs::remove_all(dir);
}

// A signal to the board's init is recorded in the board's journal; without a
// board it is refused, and this machine's init never gets it.
TEST(BoardSeam, SignalsToInitStayOnTheBoard) {
    fs::path dir = fs::temp_directory_path() / ("qxseam-kill." + std::to_string(getpid()));
    fs::create_directories(dir / "journal");
    board::sim::set_dir(dir.string());
    EXPECT_EQ(board::kill(1, 30), 0);
    EXPECT_EQ(board::kill(1, 30), 0);
    board::sim::set_dir("");
    errno = 0;
    EXPECT_EQ(board::kill(1, 30), -1);
    EXPECT_EQ(errno, EPERM);

    std::string journal(256, '\0');
    int fd = ::open((dir / "journal/signals").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    journal.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(fd, journal.data(), journal.size()))));
    ::close(fd);
    const std::string line = "kill 1 30 from " + std::to_string(getpid()) + "\n";
    EXPECT_EQ(journal, line + line);
    fs::remove_all(dir);
}
