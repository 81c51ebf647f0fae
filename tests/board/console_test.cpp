// The board's console, DIR/dev/console, as ou_gui writes it.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/subprocess.h"

// Runs append to the console, whatever came before; the first run of a boot
// that writes to it marks the boot with one line.
TEST(BoardConsole, AStreamWithALinePerBoot) {
    qxtest::TempBoard board{{}, false};
    auto gui = [&](std::vector<std::string> args) {
        args.insert(args.begin(), qxtest::build_path("ou_gui"));
        qxtest::RunOptions opt;
        opt.env = {"QX_BOARD=" + board.dir()};
        opt.timeout = std::chrono::seconds(20);
        return qxtest::run(args, opt).status;
    };
    // A long line first, then runs with shorter ones over it.
    const std::string burner = "/nonexistent/" + std::string(300, 'b');
    EXPECT_EQ(gui({"--disableGUI", "--burner", burner, "/pkg"}), 1);
    EXPECT_EQ(gui({"-i", "--disableGUI"}), 1);
    EXPECT_EQ(gui({"--reboot"}), 0);  // boot 2, which prints nothing
    EXPECT_EQ(gui({"--reboot"}), 0);  // boot 3
    EXPECT_EQ(gui({"-i", "--disableGUI"}), 1);

    const std::string console = qxtest::slurp(board.file("dev/console"));
    const std::string refused = "Under interactive mode, can't disable GUI\n";
    EXPECT_TRUE(qxtest::contains_in_order(console, {"==== board boot 1 ====\n", burner + " should be executable.\n",
                                                    refused, "==== board boot 3 ====\n", refused}))
        << console;
    EXPECT_EQ(console.rfind("==== board boot 1 ====\n", 0), 0u) << console;
    size_t marks = 0;
    for (size_t at = 0; (at = console.find("==== board boot ", at)) != std::string::npos; ++at) ++marks;
    EXPECT_EQ(marks, 2u) << console;
}
