// qx-mkpkg: makes a sample upgrade package for a simulated board.
//
//   qx-mkpkg BOARD_DIR PACKAGE_DIR [MAJOR.MINOR]
//
// PACKAGE_DIR/ouimg.bin gets "version_info", an "indep_rootfs" tree and a
// sub-image container with one sub-image per row of the board's version
// table, at copy A's blocks, all of version MAJOR.MINOR (2.0 when not given).
#include <cstdio>
#include <exception>
#include <string>

#include "support/board_fixture.h"
#include "support/uniimg_fixture.h"

int main(int argc, char** argv) {
    unsigned major = 2, minor = 0;
    char tail = 0;
    if (argc < 3 || argc > 4 || (argc == 4 && std::sscanf(argv[3], "%u.%u%c", &major, &minor, &tail) != 2)) {
        std::fprintf(stderr, "usage: qx-mkpkg BOARD_DIR PACKAGE_DIR [MAJOR.MINOR]\n");
        return 2;
    }
    try {
        qxtest::TempDir stage("qx-mkpkg");
        qxtest::UniImgSpec desc = qxtest::sample_uniimg(argv[1], major, minor, stage.path());
        std::string archive =
            qxtest::make_burn_package(argv[2], desc, std::to_string(major) + " " + std::to_string(minor));
        std::printf("%s: version %u.%u\n", archive.c_str(), major, minor);
        for (const auto& e : desc.entries)
            std::printf("  %-16s blocks %u+%u, %u spare\n", e.name.c_str(), e.first, e.blocks, e.spare);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qx-mkpkg: %s\n", e.what());
        return 1;
    }
    return 0;
}
