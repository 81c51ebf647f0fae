// qx-board nand / fault.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/tools/lib/nand_board.h"
#include "sim/tools/qx-board/commands.h"

namespace {

int cmd_nand(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qx-board nand DIR\n");
        return 2;
    }
    std::string out, err;
    if (!qxsim::nand_describe(argv[1], &out, &err)) {
        std::fprintf(stderr, "qx-board nand: %s\n", err.c_str());
        return 1;
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}

int cmd_fault(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: qx-board fault DIR ITEM...\n"
                     "  erase_fail=BLOCKS  write_fail=BLOCKS  read_fail=BLOCKS  query_fail=BLOCKS  bitflip=OFFSETS  (comma lists, empty clears)\n"
                     "  bad=BLOCKS  power_cut=N|off  reset  clear\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        std::string key = eq ? std::string(argv[i], static_cast<size_t>(eq - argv[i])) : argv[i];
        std::string err;
        if (!qxsim::nand_fault(argv[1], key, eq ? eq + 1 : "", &err)) {
            std::fprintf(stderr, "qx-board fault: %s\n", err.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

QXBOARD_COMMAND(nand, "nand", "nand DIR", "show the NAND layout, bad blocks, faults and version tables", cmd_nand);
QXBOARD_COMMAND(fault, "fault", "fault DIR ITEM...", "plan NAND faults (erase_fail= write_fail= read_fail= query_fail= bitflip= bad= power_cut= reset clear)", cmd_fault);
