#include <fcntl.h>
#include <unistd.h>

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
