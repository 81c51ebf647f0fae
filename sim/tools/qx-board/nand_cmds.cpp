// qx-board nand / fault.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/devices/devices.h"
#include "sim/tools/lib/boot_check.h"
#include "sim/tools/lib/nand_board.h"
#include "sim/tools/qx-board/commands.h"

namespace {

// Takes exactly DIR. The description is printed only when nand_describe succeeds; otherwise its
// error goes to stderr and the exit code is 1.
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

// Items are applied left to right, and the first failure stops with exit 1, leaving earlier items
// in force. For "fault DIR erase_fail=3,7 reset bad=", the first item sends key "erase_fail" with
// value "3,7", the second resets the board, and the third sends "bad" with "".
int cmd_fault(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: qx-board fault DIR ITEM...\n"
                     "  erase_fail=BLOCKS  write_fail=BLOCKS  read_fail=BLOCKS  query_fail=BLOCKS  bitflip=OFFSETS  (comma lists, empty clears)\n"
                     "  bad=BLOCKS  power_cut=N|off  clear\n"
                     "  reset (a board reset: power back, the second CPU afresh, a line in DIR/journal/reset)\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        // The key is the text before the first '='; without '=' the whole argument is the key and
        // the value passed on is "".
        std::string key = eq ? std::string(argv[i], static_cast<size_t>(eq - argv[i])) : argv[i];
        std::string err;
        // Only a bare "reset" resets the board, and board_reset's result is not checked. "reset=1"
        // goes on to nand_fault as key "reset".
        if (key == "reset" && !eq) {
            // The whole board is reset, as by its system manager.
            qxsim::board_reset(argv[1], "qx-board");
            continue;
        }
        // "clear" and every other key without '=' also reach here, with an empty value.
        if (!qxsim::nand_fault(argv[1], key, eq ? eq + 1 : "", &err)) {
            std::fprintf(stderr, "qx-board fault: %s\n", err.c_str());
            return 1;
        }
    }
    return 0;
}

// What the boot loader would boot now; with the packages burnt on the board,
// whether the copies it boots hold their whole data.
int cmd_boot(int argc, char** argv) {
    // The chip is opened only for its geometry: the chip size bounds each PACKAGE, and the block
    // of the version-table copy is printed.
    if (argc < 2) {
        std::fprintf(stderr, "usage: qx-board boot DIR [PACKAGE...]\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::string err;
    auto chip = qxsim::nand::Chip::open(dir, &err);
    if (!chip) {
        std::fprintf(stderr, "qx-board boot: %s\n", err.c_str());
        return 1;
    }
    qxsim::BootImages known;
    known.unknownFails = false;
    // Each PACKAGE is added in order, and the first one rejected ends the command with exit 1
    // before anything is printed.
    for (int i = 2; i < argc; ++i)
        if (!known.add_package(argv[i], chip->geometry().chip_size(), &err)) {
            std::fprintf(stderr, "qx-board boot: %s\n", err.c_str());
            return 1;
        }
    const qxsim::BootView v = qxsim::boot_view(dir, known);
    // A negative copy means no version table was found.
    if (v.copy < 0) {
        std::printf("version table: none\n");
    } else {
        std::printf("version table: copy %d (block %lld), status %s; boot-loader code %s\n", v.copy,
                    static_cast<long long>(qxsim::vt_copy_block(chip->geometry(), static_cast<uint32_t>(v.copy))),
                    qxsim::vt_status_text(v.status).c_str(), v.codeChecked ? "checked" : "not checked");
    }
    // One row per choice. The copy column reads "one copy" unless there are two copies, then "copy
    // B" or "copy A" by useB, and the data state is printed only when there are two copies.
    for (const auto& ch : v.choices) {
        const char* data = ch.data == qxsim::BootChoice::Data::complete     ? "complete"
                           : ch.data == qxsim::BootChoice::Data::incomplete ? "NOT COMPLETE"
                                                                            : "data not checked";
        std::printf("  %-16s %s  version %-8s blocks %u+%u%s%s\n", ch.name.c_str(),
                    !ch.twoCopies ? "one copy" : ch.useB ? "copy B  " : "copy A  ", qxsim::version_text(ch.version).c_str(),
                    ch.first, ch.blocks, ch.twoCopies ? ", " : "", ch.twoCopies ? data : "");
    }
    std::printf("%s\n", v.verdict().c_str());
    // The exit code is 1 whenever the view records a fault, so a script can test it without
    // parsing the verdict.
    return v.fault.empty() ? 0 : 1;
}

}  // namespace

QXBOARD_COMMAND(boot, "boot", "boot DIR [PACKAGE...]",
                "what the boot loader would boot now (the data of the sub-images checked against the PACKAGEs)",
                cmd_boot);
QXBOARD_COMMAND(nand, "nand", "nand DIR", "show the NAND layout, bad blocks, faults and version tables", cmd_nand);
QXBOARD_COMMAND(fault, "fault", "fault DIR ITEM...", "plan NAND faults (erase_fail= write_fail= read_fail= query_fail= bitflip= bad= slow_erase=MS power_cut= clear); reset the board (reset)", cmd_fault);
