// qx-board: create, start, drive and inspect a simulated board.
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/tools/qx-board/commands.h"

namespace qxboard {

// The table is built on first use, so add_command works whenever it is first called, even from
// another file's static initialisation.
static std::vector<Command>& table() {
    static std::vector<Command> t;
    return t;
}

// Always returns true.
bool add_command(const Command& c) {
    table().push_back(c);
    return true;
}

}  // namespace qxboard

static void usage(FILE* out) {
    std::fprintf(out, "usage: qx-board COMMAND ARGS...\n\ncommands:\n");
    for (const auto& c : qxboard::table()) std::fprintf(out, "  %-36s %s\n", c.usage, c.help);
}

// Without arguments, usage goes to stderr and the exit code is 2; with -h or --help it goes to
// stdout and the exit code is 0.
int main(int argc, char** argv) {
    if (argc < 2 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // The search is linear, so with duplicate names the first entry added wins. run gets argv
    // shifted so that its argv[0] is the command name.
    for (const auto& c : qxboard::table())
        if (!std::strcmp(c.name, argv[1])) return c.run(argc - 1, argv + 1);
    std::fprintf(stderr, "qx-board: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return 2;
}
