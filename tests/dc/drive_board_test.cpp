// qx-board disc and qx-board flashless: driving the simulated drive from the
// command line, and the drive data block records as the tool decodes them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dc/atapi.h"
#include "dc/flashless.h"
#include "support/capture.h"
#include "support/osal_fixture.h"
#include "support/subprocess.h"

namespace {

qxtest::RunResult tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{qxtest::build_path("sim/qx-board")};
    argv.insert(argv.end(), args.begin(), args.end());
    return qxtest::run(argv);
}

TEST(QxBoardDisc, InsertEjectStateAndFaults) {
    qxtest::OsalBoard osal;
    const auto& b = osal.board();
    std::ofstream(b.file("disc.img"), std::ios::binary) << std::string(10 * 2048, 'd');
    ATAPI_Init();
    EXPECT_EQ(ATAPI_TestUnitReady("/dev/scd0"), 1);  // no drive before the tool makes one

    auto r = tool({"disc", b.dir(), "insert", b.file("disc.img"), "profile=bd", "blank"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = tool({"disc", b.dir(), "state"});
    EXPECT_TRUE(qxtest::contains_in_order(r.out, {"blank=1\n", "disc=1\n", "profile=bd\n", "tray=closed\n"})) << r.out;
    uint16_t profile = 0;
    EXPECT_EQ(ATAPI_GetConfiguration("/dev/scd0", 0, &profile), 0);
    EXPECT_EQ(profile, 0x41);

    ASSERT_EQ(tool({"disc", b.dir(), "fault", "notready=1"}).status, 0);
    EXPECT_EQ(ATAPI_TestUnitReady("/dev/scd0"), 2);
    EXPECT_EQ(tool({"disc", b.dir(), "eject"}).status, 0);
    int st = 0;
    EXPECT_EQ(ATAPI_DriveStatus("/dev/scd0", &st), 0);
    EXPECT_EQ(st, CDS_TRAY_OPEN);
    r = tool({"disc", b.dir(), "journal"});
    EXPECT_TRUE(qxtest::contains_in_order(r.out, {"46 01 00", "00 00 00 00 00 00 00 00 00 00 00 00 read 0 -> 0 sense 2/04/01",
                                                  "ioctl 0x5326 -> 2"}))
        << r.out;
    for (std::vector<std::string> bad : {std::vector<std::string>{"fault", "bogus=1"},
                                         {"insert", b.file("missing.img")},
                                         {"insert", b.file("disc.img"), "cd=vinyl"}}) {
        bad.insert(bad.begin(), b.dir());
        bad.insert(bad.begin(), "disc");
        auto f = tool(bad);
        EXPECT_EQ(f.status, 1) << bad[3];
        EXPECT_NE(f.err.find("qx-board disc: "), std::string::npos);
    }
    ATAPI_Deinit();
}

TEST(QxBoardFlashless, ShowsTheRecords) {
    qxsim::BoardConf c;
    c.set("mtdparts", "qx_nand:1M(bootloader),4M(flashless_data),-(data)");
    qxtest::OsalBoard osal(c);
    ASSERT_EQ(flashless_nand_init(), 0);
    const std::vector<uint8_t> data(100, 7);
    ASSERT_EQ(flashless_write_var(data.data(), 100), 0);
    ASSERT_EQ(flashless_write_image(data.data(), 100), 0);
    flashless_nand_exit();
    auto r = qxtest::run({qxtest::build_path("sim/qx-board"), "flashless", osal.board().dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(qxtest::contains_in_order(
        r.out, {"block 0: variable record, 100 bytes\n", "block 1: variable record, 100 bytes\n", "block 2: -\n",
                "block 16: image record, 100 bytes\n", "block 17: -\n"}))
        << r.out;
}

}  // namespace
