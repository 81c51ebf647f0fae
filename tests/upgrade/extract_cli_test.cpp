// ou_gui -r on a simulated board: the package's "indep_rootfs" tree extracted
// into a directory, and the ways that can fail.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/package_fixture.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;
using namespace qxtest;

// Each case runs ou_gui as a child process with QX_BOARD naming a fresh simulated board, then
// reads what it wrote to that board's dev/console file.
TEST(ExtractCommand, ExtractsOrSaysWhyNot) {
    struct Case {
        const char* what;
        std::function<std::vector<std::string>(const TempDir&)> args;
        int status;
        std::vector<std::string> console;  // lines the console shows, in this order
        bool breakLayout = false;          // the board's kernel command line lacks "mtdparts="
    };
    // Only the prefix is matched, because the package path printed after it varies.
    const std::string pkgLine = "OnlineUpgrade_Task: extracting rootfs from ";
    const std::vector<Case> cases = {
        {"package with a burner",
         [](const TempDir& d) { return std::vector<std::string>{"-r", d.file("out"), d.file("pkg")}; },
         0,
         {"Entering OnlineUpgrade_Task\n", pkgLine, "Archive Format: GNU tar format,  Compression: gzip\n",
          "x ./indep_rootfs/OU_tools/OU_Burner\n", "OnlineUpgrade_Task,215: ret=0\n", "Exiting OnlineUpgrade_Task\n"}},
        {"missing package",
         [](const TempDir& d) { return std::vector<std::string>{"-r", d.file("out"), d.file("none")}; },
         1,
         {"online upgrade image not accessible: No such file or directory\n",
          "OnlineUpgrade_Task,215: ret=8100020d\n", "Online Upgrade error code = 0x8100020D\n"}},
        {"package without indep_rootfs",
         [](const TempDir& d) { return std::vector<std::string>{"-r", d.file("out"), d.file("bare")}; },
         1,
         {"OnlineUpgrade_Task,215: ret=8100020e\n", "Online Upgrade error code = 0x8100020E\n"}},
        {"missing target",
         [](const TempDir& d) { return std::vector<std::string>{"-r", d.file("none"), d.file("pkg")}; },
         1,
         {"Fail to change dir to ", "Online Upgrade error code = 0x8100020D\n"}},
        {"unreadable NAND layout",
         [](const TempDir& d) { return std::vector<std::string>{"-r", d.file("out"), d.file("pkg")}; },
         1,
         {"Entering OnlineUpgrade_Task\n", "Exiting OnlineUpgrade_Task\n", "Online Upgrade system error\n"},
         true},
        {"interactive mode leaves no package",
         [](const TempDir& d) { return std::vector<std::string>{"-i", "-r", d.file("out")}; },
         1,
         {"Parameter error\n"}},
    };
    TempDir dir("qxcli");
    PackageSpec desc;
    desc.files = {burner_file("#!/bin/sh\necho burner ran\n")};
    make_package(dir.file("pkg"), desc);
    desc.files = {{"uniimg/uniimg.bin", "container"}};
    make_package(dir.file("bare"), desc);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so a tree left by a successful case cannot affect a failing
        // case's check that nothing landed.
        fs::remove_all(dir.file("out"));
        fs::create_directories(dir.file("out"));
        TempBoard board({}, false);
        // Replacing the kernel command line with one lacking "mtdparts=" makes the NAND layout
        // unreadable.
        if (c.breakLayout) std::ofstream(board.file("proc/cmdline"), std::ios::trunc) << "console=ttyS0\n";
        std::vector<std::string> argv = c.args(dir);
        argv.insert(argv.begin(), build_path("ou_gui"));
        RunOptions opt;
        opt.env = {"QX_BOARD=" + board.dir()};
        opt.timeout = std::chrono::seconds(20);
        RunResult r = run(argv, opt);
        EXPECT_EQ(r.status, c.status);
        const std::string console = slurp(board.file("dev/console"));
        // The lines must appear in order: each search starts just after the previous match, while
        // other lines may appear in between.
        size_t at = 0;
        for (const auto& line : c.console) {
            size_t found = console.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing \"" << line << "\" in:\n" << console;
            if (found != std::string::npos) at = found + line.size();
        }
        if (c.status == 0) {
            // On success the burner must run from out and print its line, proving it landed whole
            // and executable.
            RunResult burner = run({dir.file("out/indep_rootfs/OU_tools/OU_Burner")});
            EXPECT_EQ(burner.out, "burner ran\n");
        } else {
            EXPECT_FALSE(fs::exists(dir.file("out/indep_rootfs")));
        }
    }
}
