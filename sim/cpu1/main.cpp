// qx-cpu1: the simulated second CPU of one board directory, as a process.
// Started by `qx-board up`; prints "ready" once it accepts and serves until
// "quit", SIGTERM, or until the board directory goes away.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/cpu1/cpu1.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qx-cpu1 DIR [--first-process N] [--process N] [--no-journal]\n");
        return 2;
    }
    qxsim::Cpu1Options opt;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--no-journal")) {
            opt.journalBlocks = false;
        } else if (i + 1 < argc && !std::strcmp(argv[i], "--first-process")) {
            opt.firstProcess = std::atoi(argv[++i]);
        } else if (i + 1 < argc && !std::strcmp(argv[i], "--process")) {
            opt.secondCpuProcess = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "qx-cpu1: unknown argument '%s'\n", argv[i]);
            return 2;
        }
    }
    return qxsim::cpu1_serve(argv[1], opt, [] {
        std::printf("ready\n");
        std::fflush(stdout);
        dup2(2, 1);  // the starter stops reading; later output goes with stderr
    });
}
