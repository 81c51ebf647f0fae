// Disc and drive calls against the simulated drive, with discs made by
// genisoimage and "./loader" filled by the mount stand-in of drive_fixture.h.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dc/DC_Api.h"
#include "dc/dc_sata.h"
#include "dc/dev_manager.h"
#include "dc/disc/atapi.h"
#include "dc/disc/dc_disc.h"
#include "sim/devices/drive.h"
#include "sim/tools/lib/drive_board.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/dc_sandbox.h"
#include "support/drive_fixture.h"
#include "support/sandbox.h"
#include "support/osal_fixture.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;

namespace {

using qxtest::kDrive;

// Each test runs with a temporary board directory as its working directory, so "./loader" and
// other relative paths resolve inside it; SetUp starts the device table and the drive layer, and
// TearDown stops them in the reverse order before restoring the directory.
class DiscTest : public ::testing::Test {
protected:
    void SetUp() override {
        cwd_ = fs::current_path();
        // The directory is changed before the loader mounts are created, because the mount point
        // "./loader" is relative.
        fs::current_path(board().dir());
        mounts_ = std::make_unique<qxtest::LoaderMounts>(board().dir());
        ASSERT_EQ(DevMgr_Init(), 0);
        ATAPI_SetLoaderWait(60, 1);
        ATAPI_Init();
        // BdWaitsForTheLocalStorage relies on this 300 ms bound when it measures the wait.
        DC_SetLocalStorageWaitMs(300);
    }
    void TearDown() override {
        // The drive layer stops before the table is emptied and the mount recording is dropped.
        ATAPI_Deinit();
        DevMgr_UmountAll();
        mounts_.reset();
        ATAPI_SetLoaderWait(0, 0);
        DC_SetLocalStorageWaitMs(0);
        fs::current_path(cwd_);
    }
    const qxtest::TempBoard& board() const { return osal_->board(); }
    void insert(const std::string& img, const std::vector<std::string>& opts) {
        std::string err;
        ASSERT_TRUE(qxsim::drive_insert(board().dir(), img, opts, &err)) << err;
    }
    void fault(const std::vector<std::string>& items) {
        std::string err;
        ASSERT_TRUE(qxsim::drive_fault(board().dir(), items, &err)) << err;
    }
    std::string journal() const { return qxsim::drive_journal(board().dir()); }
    void clear_journal() const { qxsim::drive_clear_journal(board().dir()); }
    // Closing the drive and removing its entry makes the next GetDiscType probe and mount again,
    // and the recorded calls are cleared for it.
    void next_disc() {
        ATAPI_CloseDevice(kDrive);
        DevMgr_Umount(kDrive);
        clear_calls();
    }
    // The mounts and unmounts asked for since the last clear_calls().
    const std::vector<std::string>& calls() {
        // take_calls yields only the new calls, so they build up in seen_, and repeated calls()
        // within one step return the same list.
        for (auto& c : mounts_->take_calls()) seen_.push_back(std::move(c));
        return seen_;
    }
    void clear_calls() {
        mounts_->clear();
        seen_.clear();
    }

    static qxsim::BoardConf conf() {
        qxsim::BoardConf c;
        // A root that is not on NAND leaves the local storage unmounted, which the BD test checks
        // first.
        c.set("kernel_cmdline", "console=ttyS0 root=/dev/sda1");  // not from NAND: no local storage
        return c;
    }
    // A member initialiser runs before SetUp, so the board already exists when SetUp changes into
    // its directory.
    std::unique_ptr<qxtest::OsalBoard> osal_ = std::make_unique<qxtest::OsalBoard>(conf());
    std::unique_ptr<qxtest::LoaderMounts> mounts_;
    std::vector<std::string> seen_;
    fs::path cwd_;
};

std::string raw_mount_point() {
    char mp[256] = {0};
    // "-" marks a drive with no table entry.
    return DevMgr_GetMountPointByName(kDrive, mp) == 0 ? mp : "-";
}

TEST_F(DiscTest, DiscTypes) {
    const std::string vmg = "DVDVIDEO-VMG" + std::string(100, '\0');
    std::string info = std::string(8, '\0') + "KODAK PICTURE CD" + std::string(8, '\0');
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::vector<std::string> opts;
        uint32_t type;
        const char* firstMount;  // "" none
    };
    const Case cases[] = {
        {"DVD-Video", {{"VIDEO_TS/VIDEO_TS.IFO", vmg}}, {"profile=dvd"}, 5, "mount udf"},
        {"lower-case DVD-Video", {{"video_ts/video_ts.ifo", "dvdvideo-vmg..."}}, {"profile=dvd"}, 5, "mount udf"},
        {"other IFO header", {{"video_ts/video_ts.ifo", "DVDAUDIO-AMG"}}, {"profile=dvd"}, 4, "mount udf"},
        {"DVD recording", {{"DVD_RTAV/VR_MANGR.IFO", "x"}}, {"profile=dvd"}, 6, "mount udf"},
        {"VCD on XA mode 2", {{"VCD/INFO.VCD", "VIDEO_CD"}}, {"cd=xa2"}, 26, "mount iso9660"},
        {"SVCD", {{"SVCD/INFO.SVD", "SUPERVCD"}}, {"cd=xa2"}, 27, "mount iso9660"},
        {"HQVCD", {{"HQVCD/INFO.VCD", "HQ-VCD"}}, {"cd=xa2"}, 27, "mount iso9660"},
        {"VIDEO_TS and VCD", {{"VIDEO_TS/VIDEO_TS.IFO", vmg}, {"VCD/INFO.VCD", "x"}}, {"cd=xa1"}, 26, "mount iso9660"},
        {"Picture CD", {{"INFO.CD", info}, {"AUTORUN.INF", "x"}, {"PICTURES/", ""}}, {"cd=data1"}, 25, "mount iso9660"},
        {"plain data CD", {{"readme.txt", "x"}}, {"cd=data2"}, 19, "mount iso9660"},
        {"mixed without markers", {{"readme.txt", "x"}}, {"cd=mixed"}, 8, "mount iso9660"},
        {"BD", {{"BDMV/index.bdmv", "INDX0200"}}, {"profile=bd"}, 10, "mount udf"},
        {"unknown profile", {{"readme.txt", "x"}}, {"profile=0x50"}, 19, ""},
        {"blank", {{"readme.txt", "x"}}, {"profile=dvd", "blank"}, 20, ""},
    };
    // Each case removes the loader directory and the previous disc's entry, so a mount from an
    // earlier case cannot show through.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_disc();
        fs::remove_all("loader");
        insert(qxtest::make_disc_image(board().file("img"), c.files, true), c.opts);
        uint32_t type = 0;
        ASSERT_EQ(QX_DC_DM_GetDiscType(kDrive, &type), 0);
        EXPECT_EQ(type, c.type);
        // Where a mount is expected, the first call begins with the given type and the entry's
        // mount point is "./loader"; an unknown profile or a blank disc gets no mount and no
        // entry.
        if (*c.firstMount) {
            ASSERT_FALSE(calls().empty());
            EXPECT_EQ(calls()[0].rfind(c.firstMount, 0), 0u) << calls()[0];
            EXPECT_EQ(raw_mount_point(), "./loader");
        } else {
            EXPECT_TRUE(calls().empty());
            EXPECT_EQ(DevMgr_FindByName(kDrive), -1);
        }
    }
}

TEST_F(DiscTest, AudioCdAndTheTray) {
    std::string err;
    insert(qxtest::make_disc_image(board().file("img"), {{"a", "x"}}, false), {"cd=audio"});
    uint32_t type = 0;
    ASSERT_EQ(QX_DC_DM_GetDiscType(kDrive, &type), 0);
    EXPECT_EQ(type, 8u);
    // An audio CD still gets a table entry, but with a null mount point and no mount call.
    const int slot = DevMgr_FindByName(kDrive);
    ASSERT_GE(slot, 0);
    QX_DC_DeviceAttribute entry{};
    ASSERT_EQ(DevMgr_GetEntry(static_cast<uint32_t>(slot), &entry), 0);
    EXPECT_EQ(entry.mountPoint, nullptr);
    EXPECT_STREQ(entry.szName, kDrive);
    QX_DC_ReleaseDeviceAttribute(&entry);
    EXPECT_TRUE(calls().empty());
    // Opening the tray frees the entry without an unmount.
    ASSERT_EQ(QX_DC_DM_OpenTray(kDrive), 0);
    EXPECT_EQ(DevMgr_FindByName(kDrive), -1);
    EXPECT_TRUE(calls().empty());
    // The journal shows this ioctl sent with result 0 while no unmount call was recorded.
    EXPECT_NE(journal().find("ioctl 0x5309 -> 0"), std::string::npos);
}

TEST_F(DiscTest, OpenTrayWithAFileOpenOnTheDisc) {
    insert(qxtest::make_disc_image(board().file("img"), {{"VIDEO_TS/VIDEO_TS.IFO", "DVDVIDEO-VMG"}}, true), {"profile=dvd"});
    uint32_t type = 0;
    ASSERT_EQ(QX_DC_DM_GetDiscType(kDrive, &type), 0);
    int fd = ::open("loader/VIDEO_TS/VIDEO_TS.IFO", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    clear_journal();
    // A file held open keeps the unmount from succeeding, so the call fails before the ioctl is
    // sent.
    EXPECT_EQ(QX_DC_DM_OpenTray(kDrive), QX_DC_ERR_UMOUNT);
    EXPECT_EQ(journal().find("ioctl 0x5309"), std::string::npos);
    uint32_t state = 0;
    ::close(fd);
    ASSERT_EQ(QX_DC_DM_OpenTray(kDrive), 0);
    ASSERT_EQ(QX_DC_DM_ProbeDisc(kDrive, &state), 0);
    // State 4 is also what the tray-open case in LoaderStates expects.
    EXPECT_EQ(state, 4u);
    // The disc goes again when the mount fails.
    ASSERT_EQ(QX_DC_DM_CloseTray(kDrive), 0);
    insert(qxtest::make_disc_image(board().file("img"), {{"a", "x"}}, true), {"profile=dvd"});
    // With every mount failing, udf and then iso9660 are tried once each before QX_DC_ERR_MOUNT is
    // returned.
    mounts_->fail(true);
    clear_calls();
    EXPECT_EQ(QX_DC_DM_GetDiscType(kDrive, &type), QX_DC_ERR_MOUNT);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[0], "mount udf /dev/scd0 ./loader");
    EXPECT_EQ(calls()[1], "mount iso9660 /dev/scd0 ./loader");
}

TEST_F(DiscTest, AlreadyRecordedCountsAsMounted) {
    insert(qxtest::make_disc_image(board().file("img"), {{"VCD/INFO.VCD", "x"}}, false), {"cd=xa2"});
    uint32_t type = 0;
    ASSERT_EQ(QX_DC_DM_GetDiscType(kDrive, &type), 0);
    // The second call finds the drive already in the table, treats it as mounted and returns 0, so
    // only one mount is recorded.
    ASSERT_EQ(QX_DC_DM_GetDiscType(kDrive, &type), 0);
    EXPECT_EQ(type, 26u);
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(DiscTest, BdWaitsForTheLocalStorage) {
    insert(qxtest::make_disc_image(board().file("img"), {{"BDMV/index.bdmv", "INDX0200"}}, true), {"profile=bd"});
    // Not booted from NAND: status 2 at once.
    DC_LocalStorageMount();
    // Without a NAND root the status is set at once, so the first GetDiscType prints no waiting
    // message.
    ASSERT_EQ(QX_DC_localstorage_mounted(), LOCALSTORAGE_NOT_MOUNTED);
    uint32_t type = 0;
    {
        qxtest::FdCapture out(board().file("out.txt"));
        ASSERT_EQ(QX_DC_DM_GetDiscType(kDrive, &type), 0);
        EXPECT_EQ(out.text().find("going on"), std::string::npos);
    }
    EXPECT_EQ(type, 10u);
    // Never set: the wait ends at its bound with a message.
    ASSERT_EQ(DC_LocalStorageJoin(), 0);
    next_disc();
    qxtest::FdCapture out(board().file("out2.txt"));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(QX_DC_DM_GetDiscType(kDrive, &type), 0);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(type, 10u);
    // The wait lasts at least the 300 ms bound set in SetUp before the message is printed.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_NE(out.text().find("DC: local storage still pending after 500 ms, going on\n"), std::string::npos);

    // Booted from NAND: pending while the partition is mounted, then mounted.
    std::ofstream(board().file("proc/cmdline")) << "console=ttyS0 root=/dev/mtdblock2 rootfstype=yaffs2\n";
    std::ofstream(board().file("proc/mtd")) << "dev:    size   erasesize  name\nmtd5: 00040000 00020000 \"BDlocalstorage\"\n";
    // The mount hook sleeps 600 ms, so the status stays pending while GetDiscType waits under the
    // 10 s bound.
    DC_LocalStorageSetMount([](const char*, const char*, const char*, unsigned long, const void*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return 0;
    });
    DC_SetLocalStorageWaitMs(10000);
    ASSERT_EQ(DC_LocalStorageMount(), 0);
    next_disc();
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(QX_DC_DM_GetDiscType(kDrive, &type), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(300));
    EXPECT_EQ(type, 10u);
    EXPECT_EQ(QX_DC_localstorage_mounted(), LOCALSTORAGE_MOUNTED);
    // Mounted: no wait.
    next_disc();
    const auto t2 = std::chrono::steady_clock::now();
    ASSERT_EQ(QX_DC_DM_GetDiscType(kDrive, &type), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t2, std::chrono::milliseconds(2000));
    // Join waits for the background mount, and the null hook restores the default mount call for
    // later tests.
    EXPECT_EQ(DC_LocalStorageJoin(), 0);
    DC_LocalStorageSetMount(nullptr);
}

TEST_F(DiscTest, ReadCdda) {
    // 80 raw audio sectors, each filled with its number.
    std::string raw;
    // Each 2352-byte sector is filled with its own number, so any byte of the buffer shows which
    // sector it came from.
    for (int s = 0; s < 80; ++s) raw += std::string(2352, static_cast<char>(s));
    std::ofstream(board().file("audio.raw"), std::ios::binary) << raw;
    insert(board().file("audio.raw"), {"cd=audio"});
    std::vector<uint8_t> buf(70 * 2352, 0xEE);
    clear_journal();
    ASSERT_EQ(QX_DC_DM_ReadCDDA(kDrive, 4, buf.data(), 70), 0);
    const std::string j = journal();
    // Reading 70 sectors from sector 4 goes out as 32, 32 and 6 sectors (75264 = 32 × 2352, 14112
    // = 6 × 2352), starting at 4, 0x24 = 36 and 0x44 = 68.
    EXPECT_TRUE(qxtest::contains_in_order(j, {"be 00 00 00 00 04 00 00 20 f8 00 00 read 75264",
                                              "be 00 00 00 00 24 00 00 20 f8 00 00 read 75264",
                                              "be 00 00 00 00 44 00 00 06 f8 00 00 read 14112"}))
        << j;
    EXPECT_EQ(buf[0], 4);
    // Byte 75264 begins the 33rd sector read, sector 36; byte 150528 = 64 × 2352 is sector 68; the
    // last byte is from sector 4 + 70 − 1 = 73.
    EXPECT_EQ(buf[75264], 36);
    EXPECT_EQ(buf[150528], 68);
    EXPECT_EQ(buf[70 * 2352 - 1], 73);
    // Sectors 70 to 89 run past the 80 sectors on the disc.
    EXPECT_EQ(QX_DC_DM_ReadCDDA(kDrive, 70, buf.data(), 20), QX_DC_ERR_FAILED);  // past the disc
    EXPECT_EQ(QX_DC_DM_ReadCDDA(kDrive, 0, nullptr, 1), QX_DC_ERR_NULL_ARGUMENT);
}

TEST_F(DiscTest, FirmwareUpgrade) {
    struct Case {
        const char* name;
        size_t size;
        std::vector<std::string> faults;
        int32_t result;
        std::vector<size_t> blocks;  // what the drive received
    };
    // Data goes out in 61440-byte blocks followed by an empty one: 150000 bytes give 61440, 61440
    // and 27120, and a 1000-byte file is padded to one whole block.
    const Case cases[] = {
        {"two whole blocks", 2 * 61440, {}, 0, {61440, 61440, 0}},
        {"short file", 1000, {}, 0, {61440, 0}},
        {"two and a half", 150000, {}, 0, {61440, 61440, 150000 - 2 * 61440}},
        {"first block fails", 2 * 61440, {"fail_op=0xFA", "check_eio=1"}, QX_DC_ERR_FAILED, {}},
        {"no diagnostic mode", 1000, {"fail_op=0xF0", "check_eio=1"}, QX_DC_ERR_FAILED, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(board().file("drive/firmware"));
        std::string err;
        ASSERT_TRUE(qxsim::drive_insert(board().dir(), board().file("board.conf"), {"firmware_blocks=0"}, &err));
        fault({"clear"});
        // The fault options make the drive fail the command whose journal line starts with the
        // given opcode, and then no block is received.
        fault(c.faults);
        std::string data;
        // Bytes cycle through 1 to 251 and are never zero, so a zero after the data shows padding:
        // for 1000 bytes, byte 999 is 1 + 999 % 251 = 247 and byte 1000 is 0.
        for (size_t i = 0; i < c.size; ++i) data += static_cast<char>(1 + i % 251);
        std::ofstream(board().file("fw.bin"), std::ios::binary) << data;
        clear_journal();
        EXPECT_EQ(QX_DC_SunextUpgradeFirmware(kDrive, board().file("fw.bin").c_str()), c.result);
        const auto got = qxsim::drive_firmware_blocks(board().dir());
        std::vector<size_t> sizes;
        for (const auto& b : got) sizes.push_back(b.size());
        EXPECT_EQ(sizes, c.blocks);
        const std::string j = journal();
        if (c.result == 0) {
            EXPECT_TRUE(qxtest::contains_in_order(
                j, {"f0 01 51 58 44 49 41 47 4d 44 00 aa write 36", "1b 00 00 00 00", "fa 00 00 00 00 00 00 00 00 00 00 00 write 61440",
                    "fa 00 00 01 00 04 61 c7 00 00 00 00 write", "f0 01", "f0 00 51 58"}))
                << j;
            // Past a short file the first block is zero.
            if (c.size < 61440) {
                EXPECT_EQ(got[0][c.size - 1], static_cast<uint8_t>(1 + (c.size - 1) % 251));
                EXPECT_EQ(got[0][c.size], 0);
            }
        } else {
            // After a failed block, no later block command appears in the journal.
            EXPECT_EQ(j.find("fa 00 00 00 00 ff"), std::string::npos) << j;  // no block after a failed one
        }
    }
    qxtest::FdCapture out(board().file("out.txt"));
    // A missing file fails with this result and prints the message checked below, before any drive
    // command.
    EXPECT_EQ(QX_DC_SunextUpgradeFirmware(kDrive, board().file("missing.bin").c_str()), static_cast<int32_t>(0x80004005u));
    EXPECT_NE(out.text().find("QX_DC_SunextUpgradeFirmware: file " + board().file("missing.bin") +
                              " not exist, upgrade failed!\n"),
              std::string::npos);
}

TEST_F(DiscTest, LoaderStates) {
    insert(qxtest::make_disc_image(board().file("img"), {{"a", "x"}}, false), {"cd=data1"});
    struct Case {
        const char* name;
        std::function<void()> setup;
        int32_t probeResult;
        uint32_t probe;
        uint32_t check;
    };
    const Case cases[] = {
        {"ready", [] {}, 0, 6, 6},
        {"tray open", [&] { QX_DC_DM_OpenTray(kDrive); }, 0, 4, 4},
        {"closed, no disc", [&] { QX_DC_DM_CloseTray(kDrive); }, 0, 5, 5},
        {"never ready", [&] {
             // The disc is inserted again and the drive kept not ready, so the probe reports busy
             // while the loader check still answers.
             insert(board().file("img/disc.iso"), {"cd=data1"});
             fault({"notready=200"});
         }, QX_DC_ERR_DRIVE_BUSY, 6, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        uint32_t state = 99;
        EXPECT_EQ(QX_DC_DM_ProbeDisc(kDrive, &state), c.probeResult);
        EXPECT_EQ(state, c.probe);
        state = 99;
        EXPECT_EQ(QX_DC_DM_CheckLoader(kDrive, &state), 0);
        EXPECT_EQ(state, c.check);
    }
    // A drive that cannot be opened.
    fault({"clear"});
    // With the drive's directory removed and the device closed, the probe must reopen it; it fails
    // and sets the state to 0.
    fs::remove_all(board().file("drive"));
    ATAPI_CloseDevice(kDrive);
    uint32_t state = 99;
    EXPECT_EQ(QX_DC_DM_ProbeDisc(kDrive, &state), QX_DC_ERR_FAILED);
    EXPECT_EQ(state, 0u);
}

TEST_F(DiscTest, IdentitySpeedAndTableOfContents) {
    struct Case {
        std::string vendor;  // INQUIRY from byte 8
        int known;
        int own;
    };
    // Only a name lying within bytes 8 to 35 is matched: six characters from byte 30 end at 35,
    // while five from byte 33 would reach byte 37.
    const Case cases[] = {
        {std::string(22, ' ') + "SUNEXT", 1, 0},  // at byte 30
        {std::string(25, ' ') + "HUALU", 0, 0},   // runs past byte 35
        {"Quendra DVD LOADER", 0, 1},
        {"MITSUMI ", 1, 0},
        {"QXSIM   ", 0, 0},
    };
    insert(qxtest::make_disc_image(board().file("img"), {{"a", "x"}}, false), {"cd=mixed"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor);
        insert(board().file("img/disc.iso"), {"cd=mixed", "vendor=" + c.vendor});
        EXPECT_EQ(QX_DC_DM_IsKnownDriveVendor(kDrive), c.known);
        EXPECT_EQ(QX_DC_DM_IsOwnBrandLoader(kDrive), c.own);
    }
    // sizeof includes the terminator, giving 10; a length of 9 covers the name after the embedded
    // NUL, and 8 cuts off its last character.
    const uint8_t bytes[] = "xx\0SUNEXT";
    EXPECT_EQ(DC_BytesContain(bytes, sizeof bytes - 1, "SUNEXT"), 1);
    EXPECT_EQ(DC_BytesContain(bytes, sizeof bytes - 2, "SUNEXT"), 0);

    clear_journal();
    // The journal shows a 28-byte parameter block with the two values stored big-endian at offsets
    // 12 and 16.
    EXPECT_EQ(QX_DC_DM_SetSpeed(kDrive, 0x01020304, 0xA0B0C0D0), 0);
    EXPECT_NE(journal().find("b6 00 00 00 00 00 00 00 00 00 1c 00 write 28 -> 0 sense 0/00/00 data"
                             " 00 00 00 00 00 00 00 00 00 00 00 00 01 02 03 04 a0 b0 c0 d0 00 00 00 00 00 00 00 00"),
              std::string::npos)
        << journal();
    uint8_t hdr[2] = {0};
    ASSERT_EQ(QX_DC_DM_ReadTocHeader(kDrive, hdr), 0);
    EXPECT_EQ(hdr[1], 2);
    uint32_t sessions = 0;
    ASSERT_EQ(QX_DC_DM_ReadSessionNumber(kDrive, &sessions), 0);
    EXPECT_EQ(sessions, 1u);
    insert(board().file("img/disc.iso"), {"profile=dvd", "book=1", "layers=1"});
    uint32_t code = 0, layers = 0;
    ASSERT_EQ(QX_DC_DM_GetPhysicalFormat(kDrive, &code, &layers), 0);
    EXPECT_EQ(code, 0x11u);
    EXPECT_EQ(layers, 1u);
    EXPECT_EQ(QX_DC_DM_SetLaser(kDrive, 4, 1), 0);
    EXPECT_EQ(QX_DC_DM_Placeholder2(kDrive, nullptr), QX_DC_ERR_NULL_ARGUMENT);
}

}  // namespace

// Device control starts the drive layer (its data block partition opened) and
// stops it: afterwards no drive is reachable.
TEST(DriveLayer, StartedAndStoppedWithDeviceControl) {
    // The sandbox lets the test use absolute paths under /tmp; the partition list makes the 4M
    // flashless_data partition the second one, which is mtd1, size 0x00400000.
    qxtest::in_sandbox([] {
        qxtest::prepare_device_control();
        qxsim::BoardConf c;
        c.set("mtdparts", "qx_nand:1M(bootloader),4M(flashless_data),-(data)");
        qxtest::OsalBoard osal(c);
        fs::create_directories("/tmp/work");
        ASSERT_EQ(chdir("/tmp/work"), 0);
        std::string err;
        ASSERT_TRUE(qxsim::drive_make(osal.board().dir(), &err)) << err;
        {
            qxtest::FdCapture out("/tmp/init.txt");
            ASSERT_EQ(QX_DC_Init(qxtest::record_dc_event), 0);
            EXPECT_TRUE(qxtest::contains_in_order(
                out.text(), {"Flashless: NAND device /dev/mtd1\n", "Flashless info: block size 0x00020000, size 0x00400000"}));
        }
        // The drive answers while device control runs and reports 1 once it has been shut down.
        EXPECT_EQ(ATAPI_TestUnitReady(kDrive), 0);
        EXPECT_EQ(QX_DC_Shutdown(), 0);
        EXPECT_EQ(ATAPI_TestUnitReady(kDrive), 1);
    });
}
