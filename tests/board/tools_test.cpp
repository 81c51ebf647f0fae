#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/board_fixture.h"
#include "support/subprocess.h"

// qx-board up makes the board files a factory-fresh board has; down removes them.
TEST(QxBoard, UpAndDown) {
    qxtest::TempDir tmp;
    std::string dir = tmp.file("board");
    auto up = qxtest::run({qxtest::build_path("sim/qx-board"), "up", dir, "timer_freq=27000000"});
    ASSERT_EQ(up.status, 0) << up.err;
    struct stat st {};
    ASSERT_EQ(stat((dir + "/dev/tovi").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(stat((dir + "/dev/bsm").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    auto conf = qxsim::BoardConf::load(dir);
    EXPECT_EQ(conf.get_int("timer_freq", 0), 27000000);

    auto bad = qxtest::run({qxtest::build_path("sim/qx-board"), "up", dir, "novalue"});
    EXPECT_EQ(bad.status, 2);
    auto down = qxtest::run({qxtest::build_path("sim/qx-board"), "down", dir});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_NE(stat(dir.c_str(), &st), 0);
}
