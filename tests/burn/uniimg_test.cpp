// The container itself: its records, the copy each entry goes to, and
// opening it from a package.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/burn_fixture.h"
#include "support/capture.h"
#include "upgrade/uniImage.h"

using namespace qxtest;

TEST(UniImg, RecordsAreReadFieldByField) {
    TempDir d;
    UniImgSpec desc;
    // Every field gets a distinct value, so a field read from the wrong offset or with the wrong
    // width would not match its check below.
    desc.pageSize = 0x1234;
    desc.pagesPerBlock = 0x56;
    desc.blocksPerChip = 0x789a;
    desc.ddrType = 5;
    desc.ddrChannels = 3;
    desc.cpuType = 0x9c;
    // The name fills all sixteen bytes with no terminator, which is why it is compared as a
    // 16-byte string below. Going by the checks, the numbers after it become the version's major
    // and minor, then first, blocks and spare, and the last one the 64-bit size.
    desc.entries.push_back({"sixteen-bytes-na", 0x01020304, 0x05060708, 0x11, 0x22, 0x33, "", 0x1122334455667788ull});
    write_uniimg(d.file("u.bin"), desc);
    const std::string bytes = slurp(d.file("u.bin"));
    // A one-entry container is 128 bytes: the header is decoded from offset 0 and the entry from
    // offset 64.
    ASSERT_EQ(bytes.size(), 128u);

    QX_OU_UniImgHeader h{};
    OU_decode_uniimg_header(reinterpret_cast<const uint8_t*>(bytes.data()), &h);
    EXPECT_EQ(h.pageSize, 0x1234u);
    EXPECT_EQ(h.pagesPerBlock, 0x56u);
    EXPECT_EQ(h.blocksPerChip, 0x789au);
    EXPECT_EQ(h.entryCount, 1u);
    // DDR type and channel count share one byte, with the channels in the high nibble: 3 << 4 | 5
    // gives 0x35.
    EXPECT_EQ(h.ddr, 0x35);
    EXPECT_EQ(h.cpuType, 0x9c);
    QX_OU_SubImageEntry e{};
    OU_decode_subimage_entry(reinterpret_cast<const uint8_t*>(bytes.data()) + 64, &e);
    EXPECT_EQ(std::string(e.name, 16), "sixteen-bytes-na");
    EXPECT_EQ(e.size, 0x1122334455667788ull);
    EXPECT_EQ(e.version, V(0x01020304, 0x05060708));
    EXPECT_EQ(e.spare, 0x33u);
    EXPECT_EQ(e.first, 0x11u);
    EXPECT_EQ(e.blocks, 0x22u);
}

// Which copy an entry of version V goes to, and the version it gets there.
TEST(UniImg, CopyChoice) {
    // Each case gives the incoming version v, the versions held by copies A and B, whether the row
    // has one copy, and the allow flag passed to OU_choose_copy.
    struct Case {
        const char* what;
        uint64_t v, a, b;
        bool single;
        uint8_t allow;
        int written;       // 0: skipped
        char copy;         // 'A' or 'B'
        uint64_t version;  // what the copy gets
    };
    const uint64_t top = UINT64_MAX;
    // As the cases expect, the boot copy is the one with the greater version (A on a tie) and the
    // other copy is written. It gets v when v is above the boot copy's version. Otherwise the
    // entry is skipped unless allowed, and then the copy gets the boot version plus one minor,
    // carrying into the major: 1.5 becomes 1.6 and 7.0xffffffff becomes 8.0. With both copies at
    // UINT64_MAX nothing lies above, so even an allowed entry is skipped.
    const Case cases[] = {
        {"newer, copies equal", V(2, 0), V(1, 0), V(1, 0), false, 0, 1, 'B', V(2, 0)},
        {"newer, B newer than A", V(2, 0), V(1, 0), V(1, 5), false, 0, 1, 'A', V(2, 0)},
        {"older than A, A newer", V(1, 2), V(1, 5), V(1, 3), false, 0, 0, 0, 0},
        {"older than A, allowed", V(1, 2), V(1, 5), V(1, 3), false, 1, 1, 'B', V(1, 6)},
        {"between, B newer", V(1, 4), V(1, 0), V(1, 5), false, 0, 0, 0, 0},
        {"between, B newer, allowed", V(1, 4), V(1, 0), V(1, 5), false, 1, 1, 'A', V(1, 6)},
        {"newer than both, B newer", V(1, 6), V(1, 0), V(1, 5), false, 0, 1, 'A', V(1, 6)},
        {"single copy, same", V(2, 0), V(2, 0), V(2, 0), true, 0, 0, 0, 0},
        {"single copy, same, allowed", V(2, 0), V(2, 0), V(2, 0), true, 1, 1, 'A', V(2, 1)},
        {"single copy, newer", V(3, 0), V(2, 0), V(2, 0), true, 0, 1, 'A', V(3, 0)},
        {"minor carries into the major", V(1, 5), V(1, 0xffffffff), V(1, 0xffffffff), true, 1, 1, 'A', V(2, 0)},
        {"minor carries, two copies", V(0, 1), V(7, 0xffffffff), V(7, 0xffffffff), false, 1, 1, 'B', V(8, 0)},
        {"nothing above the top", V(1, 0), top, top, false, 1, 0, 0, 0},
        {"zero against zero", 0, 0, 0, false, 0, 0, 0, 0},
        {"zero against zero, allowed", 0, 0, 0, false, 1, 1, 'B', V(0, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QX_OU_VersionRow row{};
        row.versionA = c.a;
        row.startA = 12;
        row.blocksA = 4;
        row.versionB = c.b;
        // A single-copy row is modelled with B on the same blocks as A; the cases then expect A to
        // be chosen.
        row.startB = c.single ? 12 : 16;
        row.blocksB = c.single ? 4 : 5;
        // Preset to 9 so that a field the call leaves unset shows up as a mismatch.
        QX_OU_BurnTarget t{9, 9, 9, 9};
        // The call returns 1 when a copy is to be written and 0 when the entry is skipped; the
        // target is only checked after a 1.
        ASSERT_EQ(OU_choose_copy(&row, c.v, c.allow, &t), c.written);
        if (!c.written) continue;
        EXPECT_EQ(t.copyB ? 'B' : 'A', c.copy);
        EXPECT_EQ(t.first, c.copy == 'B' ? row.startB : row.startA);
        EXPECT_EQ(t.blocks, c.copy == 'B' ? row.blocksB : row.blocksA);
        EXPECT_EQ(t.version, c.version);
    }
}

// Opening a package's container: one at a time, and what a package without
// one, or with one cut short, gives.
TEST(UniImg, OpenFromPackage) {
    BurnBoard b;
    QX_OU_SysInfo info;
    {
        // OU_get_sysinfo's output goes to a file here, out of the test log.
        FdCapture quiet(b.fresh_dir("log") + "/out");
        ASSERT_EQ(OU_get_sysinfo(&info), QX_OK);
    }
    const std::string good = b.pack(b.sample(2, 0)) + "/ouimg.bin";
    QX_OU_UniImg* img = nullptr;
    QX_OU_UniImg* other = nullptr;
    ASSERT_EQ(OU_open_uniImg(&info, &img, good.c_str(), QX_OU_UNIIMG_MEMBER), QX_OK);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->entries.size(), 4u);
    // Each of the sample's four entries maps to the version-table row of the same index.
    EXPECT_EQ(img->rowMap, (std::vector<int>{0, 1, 2, 3}));
    // Only one container may be open at a time: a second open reports busy and leaves its pointer
    // null until the first one is closed.
    EXPECT_EQ(OU_open_uniImg(&info, &other, good.c_str(), QX_OU_UNIIMG_MEMBER), QX_OU_ERR_BUSY);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(OU_close_uniImg(&info, img), QX_OK);
    ASSERT_EQ(OU_open_uniImg(&info, &img, good.c_str(), QX_OU_UNIIMG_MEMBER), QX_OK);
    EXPECT_EQ(OU_close_uniImg(&info, img), QX_OK);

    struct Case {
        const char* what;
        std::string package;  // directory
        const char* log;
    };
    PackageSpec noContainer;
    noContainer.files = {burner_file()};
    UniImgSpec shortEntries = b.sample(2, 0);
    // The header claims five entries where only four are written and none carries data, so the
    // file ends before a fifth record.
    shortEntries.entryCount = 5;  // one entry more than there are, and no data
    for (auto& e : shortEntries.entries) e.dataFile.clear(), e.size = 0;
    const std::string truncatedDir = b.fresh_dir("pkg");
    make_burn_package(truncatedDir, shortEntries);
    const std::string noneDir = b.fresh_dir("pkg");
    make_package(noneDir, noContainer);
    const Case cases[] = {
        {"no container", noneDir, "OU_open_uniImg: fail to find uniimg inside ouimg\n"},
        {"entries cut short", truncatedDir, "OU_read_uniImg: uniimg ends too early\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = b.fresh_dir("log") + "/out";
        QX_Status st;
        {
            FdCapture capture(out);
            st = OU_open_uniImg(&info, &img, (c.package + "/ouimg.bin").c_str(), QX_OU_UNIIMG_MEMBER);
        }
        // Both failures give the same status and a null image; only the logged line tells them
        // apart.
        EXPECT_EQ(st, QX_OU_ERR_IMAGE_ACCESS);
        EXPECT_EQ(img, nullptr);
        EXPECT_NE(slurp(out).find(c.log), std::string::npos) << slurp(out);
    }
    // A failed open leaves nothing open.
    ASSERT_EQ(OU_open_uniImg(&info, &img, good.c_str(), QX_OU_UNIIMG_MEMBER), QX_OK);
    EXPECT_EQ(OU_close_uniImg(&info, img), QX_OK);
}

// Data that ends before its entry does is found before anything is written:
// no sub-image is burnt and every row keeps its versions.
TEST(UniImg, DataCutShortIsRefusedBeforeTheFirstErase) {
    BurnBoard b;
    UniImgSpec desc = b.sample(2, 0);
    desc.entries.back().size = std::filesystem::file_size(desc.entries.back().dataFile) + 1;  // "system", the last
    // The chip state before the burn is compared at the end to show that no block was erased or
    // written.
    const ChipState before = b.state();
    std::string log;
    EXPECT_EQ(b.burn(desc, 0, &log), QX_OU_ERR_IMAGE_ACCESS);
    EXPECT_NE(log.find("OU_burn_uniImg: the package is damaged or cut short, nothing burnt\n"), std::string::npos) << log;
    // Both rows keep the versions they held before the burn, 1.0 in copy B.
    EXPECT_EQ(b.row("rootfs").versionB, V(1, 0));
    EXPECT_EQ(b.row("system").versionB, V(1, 0));
    EXPECT_TRUE(b.state() == before);
}

// A container held in memory is read and burnt as one in a package; one that
// ends before its last entry's data is refused before the first erase.
TEST(UniImg, HeldInMemory) {
    BurnBoard b;
    const std::string file = b.fresh_dir("held") + "/uniimg.bin";
    write_uniimg(file, b.sample(2, 0));
    const std::string whole = slurp(file);
    QX_OU_SysInfo info;
    QX_Status opened;
    {
        FdCapture quiet(b.fresh_dir("log") + "/out");
        ASSERT_EQ(OU_get_sysinfo(&info), QX_OK);
        // One byte short, so the last entry's data ends early.
        const std::string cut = whole.substr(0, whole.size() - 1);
        const ChipState before = b.state();
        QX_OU_UniImg* img = nullptr;
        // Opening a cut container succeeds; the shortfall is found by the burn, which fails before
        // erasing anything, as the unchanged state at the check below shows.
        ASSERT_EQ(OU_open_uniImg_memory(&info, &img, cut.data(), cut.size()), QX_OK);
        EXPECT_EQ(OU_burn_uniImg_allow(&info, img, 0), QX_OU_ERR_IMAGE_ACCESS);
        EXPECT_EQ(OU_close_uniImg(&info, img), QX_OK);
        EXPECT_TRUE(b.state() == before);
        // The result is kept outside the capture and asserted only after the capture has ended.
        opened = OU_open_uniImg_memory(&info, &img, whole.data(), whole.size());
        if (opened == QX_OK) {
            EXPECT_EQ(img->rowMap, (std::vector<int>{0, 1, 2, 3}));
            EXPECT_EQ(OU_burn_uniImg_allow(&info, img, 0), QX_OK);
            EXPECT_EQ(OU_close_uniImg(&info, img), QX_OK);
        }
    }
    ASSERT_EQ(opened, QX_OK);
    // As in a first upgrade, the new version lands in copy B of each row.
    EXPECT_EQ(b.row("rootfs").versionB, V(2, 0));
    EXPECT_EQ(b.row("system").versionB, V(2, 0));
}
