/*
 * Runs the qx-board tool as a subprocess and checks the board directory it leaves behind: up makes
 * the remote FIFO, the bsm file and a board.conf that BoardConf reads back, and down removes the
 * whole directory. Most checks compare tree_of snapshots taken before and after a run, so a
 * refused command must leave every file, link and content as it was. In these tests a refusal
 * about the directory exits with 1 and a bad setting with 2.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/tools/lib/board_dir.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;

namespace {

const std::string kBoardTool = qxtest::build_path("sim/qx-board");

qxtest::RunResult board_tool(std::vector<std::string> args) {
    args.insert(args.begin(), kBoardTool);
    return qxtest::run(args);
}

// Every file below DIR with its contents (links as their targets).
std::map<std::string, std::string> tree_of(const std::string& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // The error_code overloads stop a missing or unreadable DIR from throwing; a missing DIR just
    // gives an empty map.
    for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).string();
        // Links are recorded by their target and are not followed, so repointing or replacing one
        // changes the snapshot.
        if (it->is_symlink())
            files[rel] = "-> " + fs::read_symlink(it->path()).string();
        else
            files[rel] = it->is_regular_file() ? qxtest::slurp(it->path().string()) : "(other)";
    }
    return files;
}

}  // namespace

// qx-board up makes the board files a factory-fresh board has; down removes them.
TEST(QxBoard, UpAndDown) {
    qxtest::TempDir tmp;
    std::string dir = tmp.file("board");
    // Each extra key=value argument becomes a setting in board.conf, read back below as 27000000.
    auto up = board_tool({"up", dir, "timer_freq=27000000"});
    ASSERT_EQ(up.status, 0) << up.err;
    struct stat st {};
    ASSERT_EQ(stat((dir + "/dev/tovi").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(stat((dir + "/dev/bsm").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    auto conf = qxsim::BoardConf::load(dir);
    EXPECT_EQ(conf.get_int("timer_freq", 0), 27000000);

    // A setting without '=' is a usage error with status 2, and the later down of the board still
    // succeeds.
    auto bad = board_tool({"up", dir, "novalue"});
    EXPECT_EQ(bad.status, 2);
    auto down = board_tool({"down", dir});
    EXPECT_EQ(down.status, 0) << down.err;
    // A failing stat shows the board directory itself is gone, not just its contents.
    EXPECT_NE(stat(dir.c_str(), &st), 0);
}

// down takes down only a board that up made, and leaves anything else as it
// is; up makes a board only in a new or empty directory.
TEST(QxBoard, DownAndUpTouchNothingButABoard) {
    qxtest::TempDir tmp;
    const std::string plain = tmp.file("plain");
    fs::create_directories(plain + "/sub");
    std::ofstream(plain + "/mine.txt") << "the user's\n";
    std::ofstream(plain + "/sub/more.txt") << "more\n";
    const std::string confOnly = tmp.file("conf-only");  // a board.conf, but not made by up
    fs::create_directories(confOnly);
    std::ofstream(confOnly + "/board.conf") << "lan = dhcp\n";
    const std::string link = tmp.file("link");
    // The link points at plain, so a down that followed it would reach the user's files.
    fs::create_directory_symlink(plain, link);
    struct Case {
        const char* what;
        std::string dir;
        const char* says;
    };
    const Case cases[] = {
        {"a plain directory", plain, "is not a board made by qx-board up"},
        {"a link to one", link, "is not a board made by qx-board up"},
        {"a directory with a board.conf", confOnly, "is not a board made by qx-board up"},
        {"no directory", tmp.file("none"), "no board directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The snapshot covers all of tmp, so a change made through the link or anywhere beside the
        // target also fails the case.
        const auto before = tree_of(tmp.path());
        const auto down = board_tool({"down", c.dir});
        EXPECT_EQ(down.status, 1);
        EXPECT_NE(down.err.find(c.says), std::string::npos) << down.err;
        EXPECT_EQ(tree_of(tmp.path()), before);
    }
    // Only the two non-empty directories are tried with up; the link and the missing directory are
    // checked with down alone.
    for (const std::string& dir : {plain, confOnly}) {
        SCOPED_TRACE(dir);
        const auto before = tree_of(tmp.path());
        const auto up = board_tool({"up", dir});
        EXPECT_EQ(up.status, 1);
        EXPECT_NE(up.err.find("is not empty and not a board"), std::string::npos) << up.err;
        EXPECT_EQ(tree_of(tmp.path()), before);
    }
}

// A second up of a board that is up says so and changes nothing: the same
// board.conf, the same second CPU still running.
TEST(QxBoard, ASecondUpChangesNothing) {
    qxtest::TempDir tmp;
    const std::string dir = tmp.file("board");
    ASSERT_EQ(board_tool({"up", dir, "timer_freq=27000000"}).status, 0);
    // Console output added after up makes board state that a second up rebuilding the files would
    // lose.
    std::ofstream(dir + "/dev/console", std::ios::app) << "what the board said\n";
    const auto before = tree_of(dir);
    // kill(cpu1, 0) below sends no signal; it only tests that the second CPU's process still
    // exists.
    const pid_t cpu1 = std::stoi(qxtest::slurp(dir + "/cpu1.pid"));
    for (const std::vector<std::string>& again :
         {std::vector<std::string>{"up", dir}, std::vector<std::string>{"up", dir, "timer_freq=75000000"}}) {
        const auto up = board_tool(again);
        EXPECT_EQ(up.status, 1);
        EXPECT_NE(up.err.find("is a board that is up already; nothing changed"), std::string::npos) << up.err;
        EXPECT_EQ(tree_of(dir), before);
        EXPECT_EQ(kill(cpu1, 0), 0) << "the second CPU was stopped";
    }
    EXPECT_EQ(board_tool({"down", dir}).status, 0);
    EXPECT_FALSE(fs::exists(dir));
}

// up refuses keys and values it does not know, with what it knows, and makes
// nothing then; it takes every setting of a factory-fresh board.
TEST(QxBoard, UpRefusesUnknownSettings) {
    qxtest::TempDir tmp;
    const std::string dir = tmp.file("board");
    struct Case {
        std::vector<std::string> settings;
        std::vector<std::string> says;
    };
    // run_lingr is one letter short of run_linger, so the message has to list the known keys,
    // run_linger among them.
    const Case cases[] = {
        {{"lan=dchp", "run_lingr=5"},
         {"qx-board up: lan=dchp: lan takes dhcp or none\n",
          "qx-board up: unknown key 'run_lingr' (known keys: cpu1, cpu_type, ", ", run_linger, "}},
        {{"timer_freq=fast"}, {"timer_freq=fast: timer_freq takes a number"}},
        {{"run_linger=-5"}, {"run_linger=-5: run_linger takes a number"}},
        {{"sata=yes"}, {"sata=yes: sata takes 0 or 1"}},
        {{"cpu1=thread"}, {"cpu1=thread: cpu1 takes process or none"}},
        {{"twsi0_devices=regs9@0x20"}, {"twsi0_devices=regs9@0x20: "}},
        {{"kernel_cmdline=root=/dev/mtdblock2 # quiet"}, {"a value is one line without '#'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings[0]);
        std::vector<std::string> args = {"up", dir};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        const auto up = board_tool(args);
        EXPECT_EQ(up.status, 2);
        for (const auto& piece : c.says) EXPECT_NE(up.err.find(piece), std::string::npos) << up.err;
        // No case may leave the directory behind, so settings are refused before anything is made.
        EXPECT_FALSE(fs::exists(dir));
    }

    std::vector<std::string> every = {"up", dir, "lan=dhcp", "gfx_poll_ms=5"};
    // Every default key with its default value, together with lan=dhcp and gfx_poll_ms=5, has to
    // be accepted in one run.
    for (const auto& [key, value] : qxsim::BoardConf::defaults().values) every.push_back(key + "=" + value);
    const auto up = board_tool(every);
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(qxsim::BoardConf::load(dir).get("lan"), "dhcp");
    EXPECT_EQ(board_tool({"down", dir}).status, 0);
}
