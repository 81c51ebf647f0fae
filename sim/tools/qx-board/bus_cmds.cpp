// qx-board bus: the simulated I2C and SPI buses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/tools/lib/bus_board.h"
#include "sim/tools/qx-board/commands.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: qx-board bus DIR [-n LINES]\n"
                 "       qx-board bus DIR fault ITEM...\n"
                 "  nack=twsiN:ADDR  fail=NODE:N  hold=NODE:MS  clear[=NODE]   (NODE twsi0..3, spi0..3)\n");
    return 2;
}

// With "fault", each later argument goes to bus_fault in order and the command stops at the first
// failure, after the earlier items were already passed on; otherwise it describes the buses,
// showing 10 journal lines unless -n gives another count.
int cmd_bus(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string dir = argv[1], err;
    if (argc >= 3 && !std::strcmp(argv[2], "fault")) {
        if (argc < 4) return usage();
        for (int i = 3; i < argc; ++i)
            if (!qxsim::bus_fault(dir, argv[i], &err)) {
                std::fprintf(stderr, "qx-board bus: %s\n", err.c_str());
                return 1;
            }
        return 0;
    }
    size_t lines = 10;
    // -n takes 0 to 100000; "-n 5x" or "-n -1" is a usage error, and so is any other extra
    // argument.
    if (argc == 4 && !std::strcmp(argv[2], "-n")) {
        char* end = nullptr;
        long n = std::strtol(argv[3], &end, 10);
        if (!end || *end || n < 0 || n > 100000) return usage();
        lines = static_cast<size_t>(n);
    } else if (argc != 2) {
        return usage();
    }
    std::string out;
    if (!qxsim::bus_describe(dir, lines, &out, &err)) {
        std::fprintf(stderr, "qx-board bus: %s\n", err.c_str());
        return 1;
    }
    // The text is printed as bus_describe made it, with no newline added.
    std::fputs(out.c_str(), stdout);
    return 0;
}

}  // namespace

QXBOARD_COMMAND(bus, "bus", "bus DIR [-n LINES] | bus DIR fault ITEM...",
                "show the I2C and SPI devices, registers and journals; plan bus faults", cmd_bus);
