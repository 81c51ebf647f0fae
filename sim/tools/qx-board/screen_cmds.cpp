// qx-board screen: what the board's TV shows (the last frame of the graphics server).
#include <cstdio>
#include <fstream>
#include <string>

#include "sim/tools/qx-board/commands.h"

namespace {

// Prints the frame's text file line by line; if DIR/screen/tv.txt is missing, nothing has been
// shown yet and the exit code is 1.
int cmd_screen(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: qx-board screen DIR [OUT.png]\n");
        return 2;
    }
    std::string dir = argv[1];
    std::ifstream txt(dir + "/screen/tv.txt");
    if (!txt) {
        std::fprintf(stderr, "qx-board screen: %s shows nothing yet\n", dir.c_str());
        return 1;
    }
    std::string line;
    while (std::getline(txt, line)) std::printf("%s\n", line.c_str());
    // The PNG is copied only when OUT.png is given, after the text is printed. A missing frame or
    // an output that cannot be written gives exit 1 even though the text is already out.
    if (argc == 3) {
        std::ifstream in(dir + "/screen/tv.png", std::ios::binary);
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        if (!in || !(out << in.rdbuf())) {
            std::fprintf(stderr, "qx-board screen: cannot copy the frame to %s\n", argv[2]);
            return 1;
        }
    }
    return 0;
}

}  // namespace

QXBOARD_COMMAND(screen, "screen", "screen DIR [OUT.png]",
                "print the TV's frame number and texts; copy its frame to OUT.png", cmd_screen);
