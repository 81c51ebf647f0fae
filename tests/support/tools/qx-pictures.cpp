// qx-pictures: writes the front end's screen pictures into a directory.
//
//   qx-pictures DIR
#include <cstdio>
#include <exception>

#include "support/screen_pictures.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qx-pictures DIR\n");
        return 2;
    }
    try {
        qxtest::make_screen_pictures(argv[1]);
        for (const auto& p : qxtest::screen_pictures())
            std::printf("%s/%s  %dx%d #%06x\n", argv[1], p.file, p.width, p.height, p.rgb);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qx-pictures: %s\n", e.what());
        return 1;
    }
    return 0;
}
