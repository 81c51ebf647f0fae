// qx-mkpkg: makes a sample upgrade package for a simulated board.
//
//   qx-mkpkg [--burner PROGRAM] BOARD_DIR PACKAGE_DIR [MAJOR.MINOR]
//
// PACKAGE_DIR/ouimg.bin gets "version_info", an "indep_rootfs" tree and a
// sub-image container with one sub-image per row of the board's version
// table, at copy A's blocks, all of version MAJOR.MINOR (2.0 when not given).
// With --burner, PROGRAM is the package's burner "OU_tools/OU_Burner" (the
// build's ou_burner for a real burn); else a script that prints its arguments.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "support/board_fixture.h"
#include "support/uniimg_fixture.h"

int main(int argc, char** argv) {
    unsigned major = 2, minor = 0;
    char tail = 0;
    std::string burner;
    if (argc >= 3 && std::strcmp(argv[1], "--burner") == 0) {
        burner = argv[2];
        argc -= 2;
        argv += 2;
        if (access(burner.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "qx-mkpkg: %s is not an executable program\n", burner.c_str());
            return 2;
        }
    }
    if (argc < 3 || argc > 4 || (argc == 4 && std::sscanf(argv[3], "%u.%u%c", &major, &minor, &tail) != 2)) {
        std::fprintf(stderr, "usage: qx-mkpkg [--burner PROGRAM] BOARD_DIR PACKAGE_DIR [MAJOR.MINOR]\n");
        return 2;
    }
    try {
        qxtest::TempDir stage("qx-mkpkg");
        qxtest::UniImgSpec desc = qxtest::sample_uniimg(argv[1], major, minor, stage.path());
        std::string archive =
            qxtest::make_burn_package(argv[2], desc, std::to_string(major) + " " + std::to_string(minor), burner);
        std::printf("%s: version %u.%u\n", archive.c_str(), major, minor);
        for (const auto& e : desc.entries)
            std::printf("  %-16s blocks %u+%u, %u spare\n", e.name.c_str(), e.first, e.blocks, e.spare);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qx-mkpkg: %s\n", e.what());
        return 1;
    }
    return 0;
}
