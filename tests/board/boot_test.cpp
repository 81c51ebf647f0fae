// qx-board boot: what the boot loader would boot, after a burn, after a power
// cut in the middle of one, after a burn that passed over bad blocks, and with
// read faults planned on the chip.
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

// The burn passes over blocks marked bad, and marks and passes over blocks that
// fail to erase, to be written or to read back; the boot loader passes over
// them as well, so the verdict on such a burn is the version burnt.
TEST(QxBoardBoot, BadBlocksInsideTheCopiesBurnt) {
    // The small board: rootfs B is blocks 16-19, system B 26-31, and each
    // sample needs all but one block of its copy.
    const qxsim::BoardConf plain;
    qxsim::BoardConf twoSysconf;  // "sysconf" with two copies: A 8-11, B 12-15 (its data goes to 14-15)
    twoSysconf.set("mtdparts", "qx_nand:128K(bootloader),64K(sysconf_a),64K(sysconf_b),64K(rootfs_a),64K(rootfs_b),"
                               "96K(system_a),96K(system_b),-(data)");
    struct Case {
        const char* what;
        const qxsim::BoardConf& conf;
        const char* fault;          // a qx-board fault item, before the burn
        std::vector<uint32_t> bad;  // the blocks marked bad after it
    };
    const Case cases[] = {
        {"marked bad before", plain, "bad=17,26", {17, 26}},
        {"write fails", plain, "write_fail=16,28", {16, 28}},
        {"erase fails", plain, "erase_fail=18,29", {18, 29}},
        {"read-back fails", plain, "read_fail=17,30", {17, 30}},
        {"read-back differs", plain, "bitflip=0x40010,0x6c100", {16, 27}},
        {"two-copy sysconf in the upper half", twoSysconf, "bad=12,21", {12, 21}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BurnBoard b(c.conf);
        BootCheck(b).fill_factory_images();
        const std::string pkg = b.pack(b.sample(2, 5));
        ASSERT_EQ(qx_board({"fault", b.dir(), c.fault}).status, 0);
        std::string log;
        ASSERT_EQ(b.burn_package(pkg, 0, &log), QX_OK) << log;
        EXPECT_EQ(b.chip()->bad_blocks(), c.bad);
        const RunResult r = qx_board({"boot", b.dir(), pkg});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("\nboots 2.5\n")) << r.out;
    }
}

// The verdict meets the read faults planned on the chip where the boot loader
// would meet them: a booted copy that cannot be read whole does not boot; a
// boot-loader copy that cannot be read is passed over; the copy not booted
// does not count.
TEST(QxBoardBoot, PlannedReadFaultsCount) {
    struct Case {
        const char* what;
        std::string fault;  // a qx-board fault item, after the burn (rootfs B 16-19 holds 2.5, A 12-15 1.0)
        std::string table;  // the version table line
        std::string verdict;
    };
    const std::string copy0 = "version table: copy 0 (block 0), status UPGRADED; boot-loader code checked";
    const Case cases[] = {
        {"the booted copy cannot be read", "read_fail=17", copy0,
         "does not boot: copy 0: rootfs boots copy B, which is not complete"},
        {"a bit of the booted copy flips", "bitflip=" + std::to_string(18 * 16384 + 7), copy0,
         "does not boot: copy 0: rootfs boots copy B, which is not complete"},
        {"past the data of the booted copy", "read_fail=19", copy0, "boots 2.5"},
        {"the copy not booted", "read_fail=13", copy0, "boots 2.5"},
        {"boot-loader copy 0", "read_fail=0",
         "version table: copy 1 (block 1), status UPGRADED; boot-loader code checked", "boots 2.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BurnBoard b;
        BootCheck(b).fill_factory_images();
        const std::string pkg = b.pack(b.sample(2, 5));
        std::string log;
        ASSERT_EQ(b.burn_package(pkg, 0, &log), QX_OK) << log;
        ASSERT_EQ(qx_board({"fault", b.dir(), c.fault}).status, 0);
        const RunResult r = qx_board({"boot", b.dir(), pkg});
        EXPECT_EQ(r.status, c.verdict.starts_with("boots") ? 0 : 1) << r.err;
        EXPECT_TRUE(has_line(r.out, c.table)) << r.out;
        EXPECT_TRUE(r.out.ends_with("\n" + c.verdict + "\n")) << r.out;
    }
}
