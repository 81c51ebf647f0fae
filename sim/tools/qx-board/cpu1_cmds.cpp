// qx-board cpu1: a command to the board's second CPU (see sim/cpu1/cpu1.h).
#include <cstdio>
#include <string>

#include "sim/cpu1/cpu1.h"
#include "sim/tools/qx-board/commands.h"

namespace {

// Joins the arguments after DIR with single spaces into one command line, so "qx-board cpu1 b
// fault x 1" sends "fault x 1".
int cmd_cpu1(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qx-board cpu1 DIR COMMAND...\n");
        return 2;
    }
    std::string command;
    for (int i = 2; i < argc; ++i) command += std::string(i > 2 ? " " : "") + argv[i];
    std::string reply;
    if (!qxsim::cpu1_control(argv[1], command, &reply)) {
        std::fprintf(stderr, "qx-board cpu1: the second CPU of %s does not answer\n", argv[1]);
        return 1;
    }
    if (!reply.empty()) std::printf("%s\n", reply.c_str());
    // A reply starting with "error" is printed like any other but gives exit status 1; an empty
    // reply prints nothing.
    return reply.rfind("error", 0) == 0 ? 1 : 0;
}

}  // namespace

QXBOARD_COMMAND(cpu1, "cpu1", "cpu1 DIR COMMAND...",
                "send a command to the second CPU (ping, procs, fault ..., call ..., shm ..., cbuf ..., pe ..., gfx ...,"
                " violations)",
                cmd_cpu1);
