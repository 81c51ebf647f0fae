// qx-board up / down.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/tools/lib/board_dir.h"
#include "sim/tools/qx-board/commands.h"

namespace {

// Collects KEY=VALUE arguments as overrides and checks each with board_setting_check; every bad
// setting is reported before the command gives up with status 2, and the board is made only when
// all of them pass.
int cmd_up(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qx-board up DIR [KEY=VALUE...]\n");
        return 2;
    }
    qxsim::BoardConf overrides;
    // Set before the arguments are read, so a cpu1 given on the command line is set after it.
    overrides.set("cpu1", "process");  // a board of its own runs its second CPU
    bool good = true;
    std::string err;
    for (int i = 2; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        // An argument with no '=' or with an empty key stops the command at once; an empty value
        // is allowed through to the check.
        if (!eq || eq == argv[i]) {
            std::fprintf(stderr, "qx-board up: '%s' is not KEY=VALUE\n", argv[i]);
            return 2;
        }
        const std::string key(argv[i], static_cast<size_t>(eq - argv[i]));
        if (!qxsim::board_setting_check(key, eq + 1, &err)) {
            std::fprintf(stderr, "qx-board up: %s\n", err.c_str());
            good = false;
        }
        overrides.set(key, eq + 1);
    }
    if (!good) return 2;
    // Status 1 marks a failure of board_up itself, as opposed to 2 for a usage error.
    if (!qxsim::board_up(argv[1], overrides, &err)) {
        std::fprintf(stderr, "qx-board up: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

// Takes exactly the board directory and passes board_down's message on with status 1.
int cmd_down(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qx-board down DIR\n");
        return 2;
    }
    std::string err;
    if (!qxsim::board_down(argv[1], &err)) {
        std::fprintf(stderr, "qx-board down: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

QXBOARD_COMMAND(up, "up", "up DIR [KEY=VALUE...]",
                "make a board in a new or empty directory (board.conf keys override defaults)", cmd_up);
QXBOARD_COMMAND(down, "down", "down DIR",
                "end what runs on a board made by up, stop its second CPU and remove its directory",
                cmd_down);
