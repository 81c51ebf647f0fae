// qx-board sata: the simulated SATA controller.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/tools/lib/sata_board.h"
#include "sim/tools/qx-board/commands.h"

namespace {

// Returns 2 so that callers can return its value as the exit code.
int usage() {
    std::fprintf(
        stderr,
        "usage: qx-board sata DIR                 show the controller's journal\n"
        "       qx-board sata DIR status WORD     queue a status word (port 0 bits 0-7, port 1 bits 8-15)\n"
        "       qx-board sata DIR fault eio|clear the next status request fails with EIO\n");
    return 2;
}

// DIR alone prints the controller's journal. Otherwise exactly "status WORD" or "fault ARG" is
// accepted, and any other form prints usage and exits 2.
int cmd_sata(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string dir = argv[1];
    std::string err;
    if (argc == 2) {
        std::fputs(qxsim::sata_journal(dir).c_str(), stdout);
        return 0;
    }
    if (argc != 4) return usage();
    bool ok;
    if (!std::strcmp(argv[2], "status")) {
        uint32_t word = 0;
        // A word that cannot be parsed is a usage error (exit 2), and nothing is queued.
        if (!qxsim::sata_parse_word(argv[3], &word)) {
            std::fprintf(stderr, "qx-board sata: bad status word '%s'\n", argv[3]);
            return 2;
        }
        ok = qxsim::sata_status(dir, word, &err);
    } else if (!std::strcmp(argv[2], "fault")) {
        // The argument is passed as given, so sata_fault decides whether it is eio or clear and
        // reports anything else through err.
        ok = qxsim::sata_fault(dir, argv[3], &err);
    } else {
        return usage();
    }
    if (!ok) {
        std::fprintf(stderr, "qx-board sata: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

QXBOARD_COMMAND(sata, "sata", "sata DIR [status WORD | fault eio|clear]",
                "queue SATA status words, plan a fault, show the controller's journal", cmd_sata);
