// The README's recipes ("Try a package on the board", "Try the board's
// WiFi"), run as a user pastes them at the checkout's root.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;
using namespace qxtest;

namespace {

// The lines of the first indented block after HEADING, unindented ("" when
// the heading or its block is missing).
std::string indented_block(const std::string& text, const std::string& heading) {
    std::istringstream in(text);
    std::string line, block;
    bool under = false;
    while (std::getline(in, line)) {
        if (!under) {
            under = line == heading;
            continue;
        }
        if (line.rfind("## ", 0) == 0) break;
        if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
        } else if (!line.empty() && !block.empty()) {
            break;
        }
    }
    return block;
}

}  // namespace

// no_emulation: qx-board plug and wifi join the sandbox's mount namespace (setns), which the kernel refuses to qemu-arm: its own threads share the process's filesystem attributes.
TEST(Readme, RecipesRunAsPasted) {
    const std::string readme = slurp(std::string(QX_SOURCE_DIR) + "/README.md");
    // A checkout's root as the lines see it: build/release is this build. It
    // lies outside /tmp, which the sandbox has a fresh one of.
    const fs::path checkout = fs::path(QX_BUILD_DIR) / "tests/readme-checkout";
    fs::create_directories(checkout / "build");
    std::error_code ec;
    fs::remove(checkout / "build/release", ec);
    fs::create_directory_symlink(QX_BUILD_DIR, checkout / "build/release");

    struct Recipe {
        const char* heading;
        std::vector<std::string> says;  // in this order on standard output
    };
    const Recipe recipes[] = {
        {"## Try a package on the board", {"2-5,/sda1", "%", "version tables", "boots 2.5"}},
        {"## Try the board's WiFi", {" wlif0: 0000   70.  -60."}},
    };
    for (const Recipe& recipe : recipes) {
        SCOPED_TRACE(recipe.heading);
        const std::string lines = indented_block(readme, recipe.heading);
        ASSERT_NE(lines.find("qx-board down"), std::string::npos) << lines;

        TempDir boards("qxreadme");  // mktemp -d makes the board's directory here
        RunOptions opt;
        opt.cwd = checkout.string();
        opt.env = {"TMPDIR=" + boards.path()};
        opt.timeout = std::chrono::seconds(240);
        // As pasted into a shell, but stopping at the first command that fails.
        RunResult r = run({"/bin/bash", "-e", "-c", lines}, opt);

        // A board the lines did not take down (they failed or hung) goes now.
        for (const auto& e : fs::directory_iterator(boards.path()))
            if (fs::exists(e.path() / "board.conf"))
                run({build_path("sim/qx-board"), "down", e.path().string()});

        ASSERT_FALSE(r.timedOut) << r.out << r.err;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains_in_order(r.out, recipe.says)) << r.out;
        EXPECT_TRUE(fs::is_empty(boards.path())) << "the board was not taken down";
    }
}
