// qx-board disc and qx-board flashless: driving the simulated drive from the
// command line, and the drive data block records as the tool decodes them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dc/disc/atapi.h"
#include "dc/disc/flashless.h"
#include "sim/tools/lib/drive_board.h"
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

// The process's descriptors open on PATH.
int descriptors_on(const std::string& path) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
    }
    return n;
}

ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Reads go to the one descriptor the drive keeps on its image (opened again
// when the image is replaced, closed with the drive's node), and leave the
// state file alone unless they change what it holds.
TEST(QxBoardDisc, ReadsKeepTheImageOpenAndTheStateFileAlone) {
    qxtest::OsalBoard osal;
    const auto& b = osal.board();
    const std::string img = std::filesystem::canonical(b.dir()).string() + "/disc.img";
    auto write_disc = [](const std::string& path, char base) {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 64; ++i) out << std::string(2048, static_cast<char>(base + i));
    };
    write_disc(img, 0);
    std::string err;
    ASSERT_TRUE(qxsim::drive_insert(b.dir(), img, {"profile=dvd"}, &err)) << err;
    const std::string state = b.file("drive/state");
    ATAPI_Init();
    std::vector<uint8_t> buf(32 * 2048);
    ASSERT_EQ(ATAPI_Read10("/dev/scd0", buf.data(), 0, 1), 0);  // a first command may settle the state
    const ino_t settled = inode(state);
    for (uint32_t at = 0; at + 32 <= 64; at += 8) {
        ASSERT_EQ(ATAPI_Read12("/dev/scd0", buf.data(), at, 32), 0);
        EXPECT_EQ(buf[0], at);
        EXPECT_EQ(buf[31 * 2048 + 2047], at + 31);
    }
    EXPECT_EQ(inode(state), settled);
    EXPECT_EQ(descriptors_on(img), 1);

    // A failed read changes the last sense, which REQUEST SENSE reports.
    EXPECT_EQ(ATAPI_Read10("/dev/scd0", buf.data(), 64, 1), -1);
    EXPECT_NE(inode(state), settled);
    uint8_t key = 0, asc = 0, ascq = 0;
    EXPECT_EQ(ATAPI_RequestSense("/dev/scd0", &key, &asc, &ascq), 0);
    EXPECT_EQ(key, 5);
    EXPECT_EQ(asc, 0x21);

    // Another file put in the image's place is read from its insert on.
    write_disc(img + ".new", 100);
    ASSERT_EQ(std::rename((img + ".new").c_str(), img.c_str()), 0);
    ASSERT_TRUE(qxsim::drive_insert(b.dir(), img, {"profile=dvd"}, &err)) << err;
    ASSERT_EQ(ATAPI_Read10("/dev/scd0", buf.data(), 3, 1), 0);
    EXPECT_EQ(buf[0], 103);
    EXPECT_EQ(descriptors_on(img), 1);
    ATAPI_Deinit();
    EXPECT_EQ(descriptors_on(img), 0);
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
