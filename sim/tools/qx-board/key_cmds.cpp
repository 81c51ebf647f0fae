// qx-board key: presses remote-control keys on a running board.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/tools/lib/remote.h"
#include "sim/tools/qx-board/commands.h"

namespace {

// main passes its argv shifted by one, so argv[0] is "key", argv[1] is the board directory and
// every later argument is one key. It exits 2 on usage errors and 1 when sending fails.
int cmd_key(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qx-board key DIR KEY...   (KEY: up, down, ok, exit or a code)\n");
        return 2;
    }
    // Every name is converted before anything is sent, so "key DIR up bogus" exits 2 with no key
    // pressed.
    std::vector<uint32_t> codes;
    for (int i = 2; i < argc; ++i) {
        uint32_t c = 0;
        if (!qxsim::key_code_from_name(argv[i], &c)) {
            std::fprintf(stderr, "qx-board key: unknown key '%s' (up, down, ok, exit or a number)\n", argv[i]);
            return 2;
        }
        codes.push_back(c);
    }
    std::string err;
    if (!qxsim::send_keys(argv[1], codes, &err)) {
        std::fprintf(stderr, "qx-board key: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

QXBOARD_COMMAND(key, "key", "key DIR KEY...", "press remote keys (up, down, ok, exit or a number)", cmd_key);
