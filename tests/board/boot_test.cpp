// qx-board boot: what the boot loader would boot, after a burn and after a
// power cut in the middle of one.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/burn_fixture.h"
#include "support/subprocess.h"

using namespace qxtest;

namespace {

RunResult qx_board(std::vector<std::string> args) {
    args.insert(args.begin(), build_path("sim/qx-board"));
    return run(args);
}

bool has_line(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST(QxBoardBoot, AfterABurnAndAfterAPowerCut) {
    BurnBoard b;
    BootCheck(b).fill_factory_images();
    const std::string pkg = b.pack(b.sample(2, 0));

    RunResult r = qx_board({"boot", b.dir()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "version table: copy 0 (block 0), status UPGRADED; boot-loader code not checked"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "  rootfs           copy A    version 1.0      blocks 12+4, data not checked")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nboots 1.0\n")) << r.out;

    // A clean burn: copies B hold 2.0, which the package shows whole.
    const uint64_t opsBefore = b.state().ops;
    ASSERT_EQ(b.burn_package(pkg, 0), QX_OK);
    const uint64_t burnOps = b.state().ops - opsBefore;
    r = qx_board({"boot", b.dir(), pkg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "version table: copy 0 (block 0), status UPGRADED; boot-loader code checked")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  bootloader       one copy  version 2.0      blocks 0+8")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  rootfs           copy B    version 2.0      blocks 16+4, complete")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  system           copy B    version 2.0      blocks 26+6, complete")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nboots 2.0\n")) << r.out;

    // The copy it boots loses a byte: the board does not boot.
    const std::string spoilt = "\x5a";
    b.chip()->poke(uint64_t{b.row("rootfs").firstB} * b.erase_size() + 100, spoilt.data(), 1);
    r = qx_board({"boot", b.dir(), pkg});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.out, "  rootfs           copy B    version 2.0      blocks 16+4, NOT COMPLETE")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\ndoes not boot: copy 0: rootfs boots copy B, which is not complete\n")) << r.out;

    // The same burn on a second board, its power cut half-way: the old
    // version stays in force, which the board boots.
    BurnBoard c;
    BootCheck(c).fill_factory_images();
    ASSERT_EQ(qx_board({"fault", c.dir(), "power_cut=" + std::to_string(burnOps / 2)}).status, 0);
    EXPECT_NE(c.burn_package(pkg, 0), QX_OK);
    ASSERT_TRUE(c.chip()->power().off);
    ASSERT_EQ(qx_board({"fault", c.dir(), "reset"}).status, 0);
    r = qx_board({"boot", c.dir(), pkg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const qxsim::VtRow row = c.row("rootfs");
    EXPECT_TRUE(r.out.ends_with("\nboots " + qxsim::version_text(std::max(row.versionA, row.versionB)) + "\n"))
        << r.out;

    // What cannot be read is said so.
    r = qx_board({"boot", c.dir(), c.dir() + "/no-such-package"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qx-board boot: cannot read"), std::string::npos) << r.err;
    EXPECT_EQ(qx_board({"boot"}).status, 2);
}
