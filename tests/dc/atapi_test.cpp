// Packet commands against the simulated optical drive: the command bytes the
// drive receives (its journal), the answers, the sense handling, the loader
// wait, the descriptor cache and the drive lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dc/disc/atapi.h"
#include "sim/tools/lib/drive_board.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/drive_fixture.h"
#include "support/osal_fixture.h"

namespace {

using qxtest::kDrive;

// Sector N of the test image holds the byte N + 1 (mod 256) throughout.
std::string make_image(const std::string& path, uint32_t sectors) {
    // The cast to char keeps only the low byte, so with the 64 sectors used here sector 0 holds 1
    // and sector 63 holds 64; an image past 255 sectors would wrap to 0.
    std::ofstream out(path, std::ios::binary);
    std::vector<char> s(2048);
    for (uint32_t i = 0; i < sectors; ++i) {
        std::fill(s.begin(), s.end(), static_cast<char>(i + 1));
        out.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
    return path;
}

class DriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        // 64 sectors put the last LBA at 63 (0x3f): the Read12 row from 0x0102 lies past it, and
        // the capacity test expects the range 0~0x0000003f.
        image_ = make_image(board().file("disc.img"), 64);
        ASSERT_TRUE(qxsim::drive_insert(board().dir(), image_, {"profile=dvd", "book=2", "layers=2"}, &err)) << err;
        // The 60 set here is the count the LoaderWait test sees in its never-ready message;
        // TearDown puts both values back to 0 after ATAPI_Deinit.
        ATAPI_SetLoaderWait(60, 1);
        ATAPI_Init();
    }
    void TearDown() override {
        ATAPI_Deinit();
        // The lock limit and loader wait are reset on every teardown so a test that changes them,
        // like SlowCommandMakesOthersBusy with 200 ms, does not carry that into the next test.
        ATAPI_SetLockLimitMs(0);
        ATAPI_SetLoaderWait(0, 0);
    }
    const qxtest::TempBoard& board() const { return osal_.board(); }
    std::string journal() const { return qxsim::drive_journal(board().dir()); }
    void clear_journal() const { qxsim::drive_clear_journal(board().dir()); }
    // Faults set here stay on the board until "clear" is sent, which is why LoaderWait clears
    // before each case and FailingSector still sees bad=17 after adding check_eio.
    void fault(const std::vector<std::string>& items) const {
        std::string err;
        ASSERT_TRUE(qxsim::drive_fault(board().dir(), items, &err)) << err;
    }
    void insert(const std::vector<std::string>& opts) const {
        std::string err;
        ASSERT_TRUE(qxsim::drive_insert(board().dir(), image_, opts, &err)) << err;
    }

    qxtest::OsalBoard osal_;
    std::string image_;
};

// Splits on '\n' without keeping an empty last piece: "a\nb\n" and "a\nb" both give {"a","b"}, and
// "" gives no lines; for the final piece find returns npos and substr takes the rest.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

TEST_F(DriveTest, CommandBytesOfEachOperation) {
    // Static so the 599760-byte buffer (255 raw 2352-byte sectors, the largest request in the
    // table) does not sit on the stack.
    static uint8_t buf[255 * 2352];
    // The 28 bytes go out as a write payload, which is why the SetStreaming row expects "write 28"
    // and 0x1c in the command.
    static const uint8_t streaming[28] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    struct Row {
        const char* name;
        std::function<int()> call;
        int answer;
        std::vector<std::string> journal;  // the lines the drive received, in order
    };
    // The arguments can be traced into the expected bytes: Read10 at LBA 16 for 2 sectors shows 10
    // and 02 and reads 4096 = 2 × 2048; Read12 at 0x0102 for 255 shows 01 02 and ff and reads
    // 522240 = 255 × 2048, returning -1 although the driver answered 0; ReadCD reads one 2352-byte
    // sector; ReadDiscStructure sends a configuration request before the structure request.
    const Row rows[] = {
        {"LoadTray", [] { return ATAPI_LoadTray(kDrive); }, 0,
         {"1b 01 00 00 03 00 00 00 00 00 00 00 read 0 -> 0"}},
        {"MechanismStatus", [] { return ATAPI_MechanismStatus(kDrive, nullptr, nullptr, nullptr, nullptr); }, 0,
         {"bd 00 00 00 00 00 00 00 04 08 00 00 read 1032 -> 0"}},
        {"StartStopUnit", [] { return ATAPI_StartStopUnit(kDrive, 5); }, 0,
         {"1b 00 00 00 01 00 00 00 00 00 00 00 read 0 -> 0"}},
        {"ReadCapacity", [] { return ATAPI_ReadCapacity(kDrive); }, 0,
         {"25 00 00 00 00 00 00 00 00 00 00 00 read 8 -> 0"}},
        {"GetEventStatus", [] { return ATAPI_GetEventStatus(kDrive, nullptr); }, 0,
         {"4a 01 00 00 52 00 00 00 08 00 00 00 read 8 -> 0"}},
        {"TestUnitReady", [] { return ATAPI_TestUnitReady(kDrive); }, 0,
         {"00 00 00 00 00 00 00 00 00 00 00 00 read 0 -> 0"}},
        {"RequestSense", [] { return ATAPI_RequestSense(kDrive, nullptr, nullptr, nullptr); }, 0,
         {"03 00 00 00 12 00 00 00 00 00 00 00 read 18 -> 0"}},
        {"GetConfiguration", [] { return ATAPI_GetConfiguration(kDrive, 0, nullptr); }, 0,
         {"46 01 00 00 00 00 00 00 08 00 00 00 read 8 -> 0"}},
        {"ReadDiscInformation", [] { return ATAPI_ReadDiscInformation(kDrive, buf); }, 0,
         {"51 00 00 00 00 00 00 00 2a 00 00 00 read 36 -> 0"}},
        {"ReadDiscStructure", [] { return ATAPI_ReadDiscStructure(kDrive, 0, buf); }, 0,
         {"46 01 00 00 00 00 00 00 08 00 00 00 read 8 -> 0", "ad 00 00 00 00 00 00 00 00 84 00 00 read 132 -> 0"}},
        {"SetStreaming", [] { return ATAPI_SetStreaming(kDrive, 0, 28, streaming); }, 0,
         {"b6 00 00 00 00 00 00 00 00 00 1c 00 write 28 -> 0"}},
        {"LaserOn", [] { return ATAPI_LoaderVendorCmd(kDrive, 0, 2, 1); }, 0,
         {"f5 00 05 00 00 00 00 00 00 00 00 00 read 0 -> 0"}},
        {"ClearLoader", [] { return ATAPI_LoaderVendorCmd(kDrive, 1, 0, 0); }, 0,
         {"f5 01 00 00 00 00 00 00 00 00 00 00 read 0 -> 0"}},
        {"Read10", [] { return ATAPI_Read10(kDrive, buf, 16, 2); }, 0,
         {"28 00 00 00 00 10 00 00 02 00 00 00 read 4096 -> 0"}},
        {"Read12", [] { return ATAPI_Read12(kDrive, buf, 0x0102, 255); }, -1,  // past the disc: 5/21
         {"a8 00 00 00 01 02 00 00 00 ff 00 00 read 522240 -> 0 sense 5/21/00"}},
        {"ReadCD", [] { return ATAPI_ReadCD(kDrive, buf, 3, 1); }, 0,
         {"be 00 00 00 00 03 00 00 01 f8 00 00 read 2352 -> 0"}},
        {"Eject", [] { return ATAPI_Eject(kDrive); }, 0, {"ioctl 0x5309 -> 0"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Clearing first makes the journal hold only the commands of this row's call.
        clear_journal();
        EXPECT_EQ(r.call(), r.answer);
        const auto got = lines(journal());
        // The line count is asserted before the loop so a missing or extra command fails the row
        // instead of indexing past r.journal.
        ASSERT_EQ(got.size(), r.journal.size()) << journal();
        // rfind(prefix, 0) == 0 is a prefix test, so a journal line may carry more text after the
        // expected part.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(r.journal[i], 0), 0u) << got[i];
    }
}

TEST_F(DriveTest, ReadsHandOutTheDiscSectors) {
    std::vector<uint8_t> buf(3 * 2352);
    ASSERT_EQ(ATAPI_Read10(kDrive, buf.data(), 16, 2), 0);
    // Read10 from LBA 16 puts sector 16 (value 17) first; byte 4095 is the last byte of sector 17,
    // which holds 18.
    EXPECT_EQ(buf[0], 17);
    EXPECT_EQ(buf[4095], 18);
    ASSERT_EQ(ATAPI_ReadCD(kDrive, buf.data(), 5, 2), 0);
    EXPECT_EQ(buf[15], 1);  // data mode 1 header
    // ReadCD returns raw 2352-byte sectors with user data from offset 16: sector 5 gives 6 at byte
    // 16, sector 6 gives 7 at 2352 + 16.
    EXPECT_EQ(buf[16], 6);
    EXPECT_EQ(buf[2352 + 16], 7);
    // Counts outside 1..255 send nothing.
    clear_journal();
    // Count 0 here and 256 below are refused before any packet, so the journal stays empty.
    EXPECT_EQ(ATAPI_Read12(kDrive, buf.data(), 0, 0), -1);
    EXPECT_EQ(ATAPI_Read10(kDrive, buf.data(), 0, 256), -1);
    EXPECT_EQ(journal(), "");
}

TEST_F(DriveTest, FailingSectorFailsTheReadWhateverTheDriverAnswers) {
    std::vector<uint8_t> buf(4 * 2048, 0xAA);
    // Sector 17 lies inside the 16..19 request, so the whole read must fail.
    fault({"bad=17"});
    EXPECT_EQ(ATAPI_Read12(kDrive, buf.data(), 16, 4), -1);  // driver answered 0, sense 3/11
    EXPECT_NE(journal().find("-> 0 sense 3/11/00"), std::string::npos) << journal();
    // With check_eio the driver itself returns -1 along with the same sense; the read fails either
    // way.
    fault({"check_eio=1"});
    EXPECT_EQ(ATAPI_Read12(kDrive, buf.data(), 16, 4), -1);
    EXPECT_NE(journal().find("-> -1 sense 3/11/00"), std::string::npos) << journal();
    // Sectors 18..21 miss the bad sector, so the read succeeds with both faults still set.
    EXPECT_EQ(ATAPI_Read12(kDrive, buf.data(), 18, 4), 0);
}

TEST_F(DriveTest, DescriptorCacheHoldsTwoPaths) {
    // Counts this process's descriptors whose link target contains "optical-drive"; read_symlink
    // with an error_code yields an empty path on failure, so entries that vanish mid-scan count as
    // none.
    auto drive_fds = [] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec).string().find("optical-drive") != std::string::npos) ++n;
        }
        return n;
    };
    EXPECT_EQ(ATAPI_TestUnitReady("/dev/scd0"), 0);
    // The second call on the same path reuses the cached descriptor, so only one is open.
    EXPECT_EQ(ATAPI_TestUnitReady("/dev/scd0"), 0);
    EXPECT_EQ(drive_fds(), 1u);
    EXPECT_EQ(ATAPI_TestUnitReady("/dev/sr0"), 0);
    EXPECT_EQ(drive_fds(), 2u);
    // With two paths cached a third is answered with 1; once /dev/sr0 is closed the same path gets
    // a slot.
    EXPECT_EQ(ATAPI_TestUnitReady("/dev/sr1"), 1);
    EXPECT_EQ(ATAPI_CloseDevice("/dev/sr0"), 0);
    EXPECT_EQ(drive_fds(), 1u);
    EXPECT_EQ(ATAPI_TestUnitReady("/dev/sr1"), 0);
    // A path too long for a slot is refused.
    EXPECT_EQ(ATAPI_TestUnitReady(("/dev/scd" + std::string(70, '9')).c_str()), 1);
    // Deinit closes every cached descriptor; Init brings the layer back for the rest of the test
    // and for TearDown.
    ATAPI_Deinit();
    EXPECT_EQ(drive_fds(), 0u);
    ATAPI_Init();

    // Descriptor 0 is a descriptor like any other: kept, and used again.
    const int savedStdin = dup(0);  // -1 when the test runs without a standard input
    // With 0 closed, the drive's next open gets descriptor 0, the lowest free number, so the
    // checks below show the cache keeps and reuses it rather than taking 0 for an empty slot.
    if (savedStdin >= 0) close(0);
    EXPECT_EQ(ATAPI_TestUnitReady(kDrive), 0);
    EXPECT_EQ(ATAPI_OpenDevice(kDrive), 0);
    EXPECT_EQ(ATAPI_TestUnitReady(kDrive), 0);
    EXPECT_EQ(drive_fds(), 1u);
    EXPECT_EQ(ATAPI_CloseDevice(kDrive), 0);
    // Standard input is put back only when it was there to save.
    if (savedStdin >= 0) {
        dup2(savedStdin, 0);
        close(savedStdin);
    }
}

TEST_F(DriveTest, SenseAnswers) {
    // One unit attention: the first TestUnitReady returns 2 and consumes it, the second returns 0.
    fault({"attention=1"});
    EXPECT_EQ(ATAPI_TestUnitReady(kDrive), 2);
    EXPECT_EQ(ATAPI_TestUnitReady(kDrive), 0);
    uint8_t key = 0, asc = 0, ascq = 0;
    fault({"notready=1"});
    EXPECT_EQ(ATAPI_TestUnitReady(kDrive), 2);
    EXPECT_EQ(ATAPI_RequestSense(kDrive, &key, &asc, &ascq), 0);
    EXPECT_EQ((std::vector<int>{key, asc, ascq}), (std::vector<int>{2, 4, 1}));
    // The drive has no variable block waiting: 5/24/00, answered as the OR of the three.
    int fd = ATAPI_OpenDevice(kDrive);
    ASSERT_GE(fd, 0);
    const uint8_t f2[12] = {0xF2, 0x01};
    std::vector<uint8_t> buf(16384);
    // The answer 0x25 is 0x05 | 0x24 | 0x00; the plain SendPacket of the same command returns 0,
    // so only the sense variant reports the sense.
    EXPECT_EQ(ATAPI_SendPacketSense(fd, f2, buf.data(), 16384, CGC_DATA_READ), 0x25);
    EXPECT_EQ(ATAPI_SendPacket(fd, f2, buf.data(), 16384, CGC_DATA_READ), 0);
    // A laser above 3 or an unknown operation sends nothing.
    clear_journal();
    // Laser 4 is above 3, the third argument 2 is refused and operation 2 is unknown; all three
    // return -1 without sending a packet.
    EXPECT_EQ(ATAPI_LoaderVendorCmd(kDrive, 0, 4, 1), -1);
    EXPECT_EQ(ATAPI_LoaderVendorCmd(kDrive, 0, 1, 2), -1);
    EXPECT_EQ(ATAPI_LoaderVendorCmd(kDrive, 2, 0, 0), -1);
    EXPECT_EQ(journal(), "");
}

TEST_F(DriveTest, LoaderWait) {
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        int answer;
        const char* message;
    };
    const Case cases[] = {
        {"ready after three", {"notready=3"}, 0, "wait 3 Seconds for Loader Ready\n"},
        {"attention then ready", {"attention=1"}, 0, "wait 1 Seconds for Loader Ready\n"},
        {"never ready", {"notready=100"}, 2,
         "have tried 60 Secs, But Logical Unit Not Ready. Error Code:0x02 ASC:0x04 ASCQ:0x01\n"},
        {"driver answers EIO", {"notready=2", "check_eio=1"}, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from cleared faults so earlier counts do not shorten this wait.
        fault({"clear"});
        fault(c.faults);
        qxtest::FdCapture out(board().file("out.txt"));
        // Seeded with -5 so an unwritten status shows; it is checked only when the call answers 0.
        int status = -5;
        EXPECT_EQ(ATAPI_GetTrayStatus(kDrive, &status), c.answer);
        const std::string text = out.text();
        // The EIO case has an empty message, so only its answer -1 is checked.
        if (*c.message) {
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        }
        if (c.answer == 0) {
            EXPECT_EQ(status, CDS_DISC_OK);
        }
    }
    fault({"clear"});
    // Closing the cached descriptor forces the next call to open /dev/scd7 afresh, which reaches
    // the same simulated drive.
    ASSERT_EQ(ATAPI_CloseDevice(kDrive), 0);
    EXPECT_EQ(ATAPI_TestUnitReady("/dev/scd7"), 0);  // any drive node of the board is the one drive
}

TEST_F(DriveTest, TrayAndDiscStatus) {
    struct Case {
        std::vector<std::string> opts;
        int disc;
    };
    const Case cases[] = {
        {{"cd=audio"}, CDS_AUDIO}, {{"cd=data1"}, CDS_DATA_1}, {{"cd=xa2"}, CDS_XA_2_2},
        {{"cd=mixed"}, CDS_MIXED}, {{"profile=bd"}, CDS_DATA_1},
    };
    for (const auto& c : cases) {
        // Each insert replaces the disc; DiscStatus both returns the kind and writes it to st.
        insert(c.opts);
        int st = -5;
        EXPECT_EQ(ATAPI_DiscStatus(kDrive, &st), c.disc);
        EXPECT_EQ(st, c.disc);
    }
    insert({"cd=mixed"});
    cdrom_tochdr hdr{};
    ASSERT_EQ(ATAPI_ReadTocHeader(kDrive, &hdr), 0);
    // cdth_trk1 is the last track of the mixed disc.
    EXPECT_EQ(hdr.cdth_trk1, 2);
    cdrom_tocentry e{};
    ASSERT_EQ(ATAPI_ReadTocEntry(kDrive, 1, &e), 0);
    // Track 1 starts at MSF 00:02:00, which is LBA 0 with the 150-frame offset of CD addressing.
    EXPECT_EQ((std::vector<int>{e.cdte_addr.msf.minute, e.cdte_addr.msf.second, e.cdte_addr.msf.frame}),
              (std::vector<int>{0, 2, 0}));
    // A locked door keeps the tray in.
    ASSERT_EQ(ATAPI_LockDoor(kDrive), 0);
    EXPECT_EQ(ATAPI_Eject(kDrive), -1);
    ASSERT_EQ(ATAPI_UnlockDoor(kDrive), 0);
    ASSERT_EQ(ATAPI_Eject(kDrive), 0);
    int st = 0;
    EXPECT_EQ(ATAPI_DriveStatus(kDrive, &st), 0);
    EXPECT_EQ(st, CDS_TRAY_OPEN);
    int door = -1;
    // After the eject the mechanism reports the door value 1.
    EXPECT_EQ(ATAPI_MechanismStatus(kDrive, nullptr, nullptr, &door, nullptr), 0);
    EXPECT_EQ(door, 1);
    EXPECT_EQ(ATAPI_GetTrayStatus(kDrive, &st), 0);
    EXPECT_EQ(st, CDS_TRAY_OPEN);
    // The drive says the tray is open, its mechanism that the door is shut.
    fault({"door_bit_wrong=1"});
    qxtest::FdCapture out(board().file("out.txt"));
    EXPECT_EQ(ATAPI_GetTrayStatus(kDrive, &st), 0);
    EXPECT_EQ(st, CDS_NO_DISC);
    EXPECT_NE(out.text().find("should not see this MSG, call DC Owner."), std::string::npos);
    // A failing request.
    fault({"ioctl_fail=0x5326"});
    EXPECT_EQ(ATAPI_DriveStatus(kDrive, &st), -1);
}

TEST_F(DriveTest, SlowCommandMakesOthersBusy) {
    // The call below must give up on the lock after 200 ms while the first command holds it for
    // 1500 ms.
    ATAPI_SetLockLimitMs(200);
    fault({"slow_ms=1500"});
    int first = -5;
    std::thread holder([&] { first = ATAPI_TestUnitReady(kDrive); });
    // 300 ms puts the holder inside its slow command, and the 200 ms limit ends long before that
    // command does, so DriveStatus answers ATAPI_BUSY.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ATAPI_DriveStatus(kDrive, nullptr), ATAPI_BUSY);
    holder.join();
    EXPECT_EQ(first, 0);
    fault({"clear"});
    EXPECT_EQ(ATAPI_DriveStatus(kDrive, nullptr), 0);
}

TEST_F(DriveTest, CapacityAndStructureThroughTheDrive) {
    // 64 blocks of 2352 bytes: the capacity line shows 0~0x3f and length 0x930, which is 2352.
    insert({"profile=dvd", "book=2", "layers=2", "blocklen=2352"});
    qxtest::FdCapture out(board().file("out.txt"));
    EXPECT_EQ(ATAPI_ReadCapacity(kDrive), 0);
    uint8_t dvd[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(ATAPI_ReadDiscStructure(kDrive, 0, dvd), 0);
    insert({"profile=bd", "bdtype=R", "layers=2"});
    uint8_t bd[3] = {0xEE, 0xEE, 0xEE};
    // Both calls pass 0, yet the journal line checked below shows 01 for the BD disc.
    EXPECT_EQ(ATAPI_ReadDiscStructure(kDrive, 0, bd), 0);
    const std::string text = out.text();
    EXPECT_NE(text.find("Get disc capacity, 0x40 LBA: 0~0x0000003f\nGet disc capacity, block length: 0x930\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Unsupported"), std::string::npos);
    EXPECT_EQ(dvd[0], 0x12);
    EXPECT_EQ(dvd[1], 2);
    EXPECT_EQ(bd[0], 2);
    EXPECT_EQ(bd[1], 2);
    EXPECT_NE(journal().find("ad 01 00 00 00 00 00 00 00 84 00 00 read 132"), std::string::npos);
}

TEST(AtapiParse, Capacity) {
    struct Case {
        uint8_t bytes[8];
        uint32_t length;
        const char* line;
    };
    const Case cases[] = {
        // 7 GiB of 2352-byte blocks count as 2048: 7 GB, not 8.
        {{0x00, 0x37, 0xFF, 0xFF, 0x00, 0x00, 0x09, 0x30}, 2048, "total size in GB: 7\n"},
        {{0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x02, 0x00}, 512, "total size in GB: 0\n"},
        {{0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00}, 2048, "total size in GB: 0\n"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00}, 2048, "total size in GB: 8192\n"},
        {{0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x04, 0x00}, 1024, "Unsupported block length 1024\n"},
    };
    // Each case is a last LBA then a block length, both big-endian: 0xFFFFFFFF + 1 = 2^32 blocks
    // of 2048 bytes is 2^43 bytes, 8192 GiB, so the sum must not wrap in 32 bits; length 0 comes
    // back as 2048, 512 is kept, and 1024 is returned but printed as unsupported.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh directory and capture per case keep one case's output out of the next case's
        // match.
        qxtest::TempDir d;
        qxtest::FdCapture out(d.file("out.txt"));
        EXPECT_EQ(ATAPI_ReportCapacity(c.bytes), c.length);
        EXPECT_NE(out.text().find(c.line), std::string::npos);
    }
}

TEST(AtapiParse, DiscStructure) {
    // Writes a unit starting at b: "DI" at 0, a layer byte at 3 or at 12, "BD" at 8, the type
    // letter at 10 and 0x21 at 16; the cases show O, W and R giving 0, 1 and 2 and an unknown
    // letter leaving 0xEE.
    auto unit = [](uint8_t* b, char type, uint8_t layers16, uint8_t layers7) {
        b[0] = 'D';
        b[1] = 'I';
        b[3] = layers7;
        b[8] = 'B';
        b[9] = 'D';
        b[10] = static_cast<uint8_t>(type);
        b[12] = layers16;
        b[16] = 0x21;
    };
    struct Case {
        const char* name;
        int media;
        std::function<void(uint8_t*)> fill;
        std::vector<int> out;
    };
    const Case cases[] = {
        {"dvd+r dual", 0, [](uint8_t* b) { b[4] = 0xA1, b[6] = 0x20; }, {0x1A, 2, 0xEE}},
        {"bd-rom one layer", 1, [&](uint8_t* b) { unit(b + 4, 'O', 0x10, 0); }, {0, 1, 1}},
        {"bd-re from byte 7", 1, [&](uint8_t* b) { unit(b + 4, 'W', 0, 0x10); }, {1, 2, 1}},
        {"bd unknown letter", 1, [&](uint8_t* b) { unit(b + 4, 'X', 0x30, 0); }, {0xEE, 3, 1}},
        {"second unit", 1, [&](uint8_t* b) { unit(b + 4, 'O', 0, 0), unit(b + 68, 'R', 0, 0); }, {2, 2, 1}},
        {"no unit", 1, [](uint8_t*) {}, {0xEE, 1, 0xEE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 132 bytes, the size the structure request reads, zeroed so only what fill writes is
        // present.
        uint8_t b[132] = {0};
        c.fill(b);
        // Seeded with 0xEE so a field the parser leaves alone shows as 0xEE in the expected
        // vector.
        uint8_t out[3] = {0xEE, 0xEE, 0xEE};
        ATAPI_ParseDiscStructure(b, sizeof b, c.media, out);
        EXPECT_EQ((std::vector<int>{out[0], out[1], out[2]}), c.out);
    }
}

}  // namespace
