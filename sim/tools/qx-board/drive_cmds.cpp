// qx-board disc and qx-board flashless: the simulated optical drive and the
// drive data block on the board's NAND.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/tools/lib/drive_board.h"
#include "sim/tools/qx-board/commands.h"

namespace {

int disc_usage() {
    std::fprintf(stderr,
                 "usage: qx-board disc DIR insert IMAGE [profile=cd|dvd|bd|0xN] [cd=audio|data1|data2|xa1|xa2|mixed] "
                 "[blank] [KEY=VALUE...]\n"
                 "       qx-board disc DIR eject|close|state|journal|firmware\n"
                 "       qx-board disc DIR fault ITEM...   notready=N attention=N bad=LBA,.. ioctl_fail=0xNNNN "
                 "slow_ms=N door_bit_wrong=1 check_eio=1 fail_op=0xNN clear\n"
                 "       qx-board disc DIR variable FILE   the drive reports FILE as its updated variable block\n");
    return 2;
}

// Each subcommand accepts only its own argument count and anything else gets the usage text with
// status 2; insert passes everything after IMAGE unparsed to drive_insert, and fault passes all
// its items to drive_fault in one call.
int cmd_disc(int argc, char** argv) {
    if (argc < 3) return disc_usage();
    const std::string dir = argv[1];
    const std::string what = argv[2];
    std::string err;
    bool ok = true;
    if (what == "insert" && argc >= 4) {
        ok = qxsim::drive_insert(dir, argv[3], std::vector<std::string>(argv + 4, argv + argc), &err);
    } else if (what == "eject" && argc == 3) {
        ok = qxsim::drive_eject(dir, &err);
    } else if (what == "close" && argc == 3) {
        ok = qxsim::drive_close(dir, &err);
    } else if (what == "state" && argc == 3) {
        // state, journal and firmware cannot fail here: they print what the library returns and
        // exit 0.
        std::fputs(qxsim::drive_state_text(dir).c_str(), stdout);
    } else if (what == "journal" && argc == 3) {
        std::fputs(qxsim::drive_journal(dir).c_str(), stdout);
    } else if (what == "firmware" && argc == 3) {
        const auto blocks = qxsim::drive_firmware_blocks(dir);
        // Prints only the size of each firmware block, numbering the blocks from 0.
        for (size_t i = 0; i < blocks.size(); ++i) std::printf("block %zu: %zu bytes\n", i, blocks[i].size());
    } else if (what == "fault" && argc >= 4) {
        ok = qxsim::drive_fault(dir, std::vector<std::string>(argv + 3, argv + argc), &err);
    } else if (what == "variable" && argc == 4) {
        ok = qxsim::drive_variable(dir, argv[3], &err);
    } else {
        return disc_usage();
    }
    if (!ok) {
        std::fprintf(stderr, "qx-board disc: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

// flashless_report signals failure through a non-empty err rather than through its result, so any
// message there fails the run, and any text that was produced is not printed.
int cmd_flashless(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qx-board flashless DIR\n");
        return 2;
    }
    std::string err;
    std::string text = qxsim::flashless_report(argv[1], &err);
    if (!err.empty()) {
        std::fprintf(stderr, "qx-board flashless: %s\n", err.c_str());
        return 1;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
}

}  // namespace

QXBOARD_COMMAND(disc, "disc", "disc DIR insert IMAGE [OPTIONS] | eject | close | state | fault ... | variable FILE",
                "drive the simulated optical drive", cmd_disc);
QXBOARD_COMMAND(flashless, "flashless", "flashless DIR", "decode the drive data block records on the NAND",
                cmd_flashless);
