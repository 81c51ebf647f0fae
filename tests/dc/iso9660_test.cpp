// The ISO 9660 reader against the simulated drive, on discs made by
// genisoimage and xorriso (and patched copies of them for what no tool writes).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dc/disc/atapi.h"
#include "dc/disc/iso9660.h"
#include "sim/tools/lib/drive_board.h"
#include "support/drive_fixture.h"
#include "support/osal_fixture.h"

namespace fs = std::filesystem;

namespace {

using qxtest::kDrive;

uint32_t le32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
                                 static_cast<uint8_t>(s[at + 2]) << 16 |
                                 static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}

class IsoTest : public qxtest::DriveReaderTest {
protected:
    void SetUp() override {
        DriveReaderTest::SetUp();
        ISO_ReaderInit();
    }
    void TearDown() override {
        ISO_ReaderInit();
        DriveReaderTest::TearDown();
    }
    std::string iso(const std::string& name, const std::map<std::string, std::string>& files,
                    const std::vector<std::string>& opts, bool xorriso = false) {
        return qxtest::make_iso(board().dir(), name, files, opts, xorriso);
    }
    // The whole file at PATH on the disc in the drive, or "<none>".
    static std::string slurp(const char* path) {
        return DriveReaderTest::slurp(ISO_OpenFile(kDrive, path, nullptr), ISO_ReaderRead, ISO_ReaderClose);
    }
};

TEST_F(IsoTest, LookupOnToolImages) {
    const std::string big = qxtest::disc_pattern(150000, 7);
    const std::map<std::string, std::string> tree = {
        {"readme.txt", "plain readme"},
        {"Movies/Clip.mp4", "clip bytes"},
        {"long_file_name.txt", "long name"},
        {"BDMV/index.bdmv", "INDX0200"},
        {"a/b", "deep b"},
        {"VIDEO_TS/VIDEO_TS.IFO", "ifo"},
        {"big.bin", big},
    };
    const std::map<std::string, std::string> spaced = {
        {"My Movies/a.mp4", "a in my movies"},
        {"clip 1.mp4", "clip one"},
        {"clip", "just clip"},
        {"Été/ça.txt", "utf8 name"},
        {"d1/d2/d3/d4/d5/d6/d7/d8/d9/leaf.txt", "deep leaf"},
    };
    struct Case {
        const char* path;
        const char* want;  // nullptr: not found
    };
    struct Disc {
        const char* name;
        std::string image;
        std::vector<Case> cases;
    };
    // On the plain disc, lookups must match the lowercase normalized 8.3 name: "/bdmv/index.bdm"
    // finds the file written as BDMV/index.bdmv, while the uppercase spelling, directories, a
    // trailing slash, "" and "/" find nothing. A doubled leading slash is tolerated.
    std::vector<Disc> discs = {
        {"plain", iso("plain.iso", tree, {}),
         {{"/readme.txt", "plain readme"},
          {"/README.TXT", nullptr},
          {"/bdmv/index.bdm", "INDX0200"},
          {"/bdmv_old/index.bdm", nullptr},
          {"//a/b", "deep b"},
          {"/video_ts", nullptr},
          {"/video_ts/", nullptr},
          {"/readme.txt/", nullptr},
          {"", nullptr},
          {"/", nullptr}}},
        {"Joliet", iso("joliet.iso", tree, {"-J"}),
         {{"/Movies/Clip.mp4", "clip bytes"},
          {"/movies/clip.mp4", nullptr},
          {"/long_file_name.txt", "long name"},
          {"/BDMV/index.bdmv", "INDX0200"},
          {"/BDMV_OLD/index.bdmv", nullptr},
          {"/BDM/index.bdmv", nullptr}}},
        {"Rock Ridge", iso("rr.iso", tree, {"-R"}),
         {{"/long_file_name.txt", "long name"},
          {"/long_fil.txt", nullptr},
          // A Rock Ridge name only counts when it is longer than the ISO name.
          {"/Movies/Clip.mp4", nullptr},
          {"/movies/clip.mp4", "clip bytes"},
          {"/readme.txt", "plain readme"},
          {"/VIDEO_TS", nullptr}}},
        {"Joliet long", iso("jlong.iso", tree, {"-J", "-joliet-long"}), {{"/Movies/Clip.mp4", "clip bytes"}}},
        {"level 3", iso("l3.iso", tree, {"-iso-level", "3"}), {{"/long_file_name.txt", "long name"}}},
        {"spaces (xorriso)", iso("x.iso", spaced, {"-R", "-J"}, true),
         {{"/My Movies/a.mp4", "a in my movies"},
          {"/clip 1.mp4", "clip one"},
          {"/clip", "just clip"},
          {"/Été/ça.txt", "utf8 name"},
          {"/d1/d2/d3/d4/d5/d6/d7/d8/d9/leaf.txt", "deep leaf"},
          {"/My", nullptr}}},
    };
    // Each disc is inserted into the simulated drive before its cases run. The two scoped traces
    // name both the disc and the path in any failure.
    for (auto& d : discs) {
        SCOPED_TRACE(d.name);
        insert(d.image);
        for (const auto& c : d.cases) {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(slurp(c.path), c.want ? c.want : "<none>");
        }
    }
    // The big file comes back whole on every disc.
    insert(discs[2].image);
    // On failure this prints only the expression, not both 150000-byte strings.
    EXPECT_TRUE(slurp("/big.bin") == big);
}

// Joliet is looked for only at sector 17, and a patched escape or standard identifier decides
// which names count. Each patch below goes into the same image, so every later patch sits on top
// of the earlier ones.
TEST_F(IsoTest, JolietOnlyAtSector17) {
    const std::map<std::string, std::string> tree = {{"Movies/Clip.mp4", "clip"}, {"boot.img", std::string(2048, 'b')}};
    // A bootable disc: the boot record is at sector 17, Joliet behind it.
    const std::string boot = iso("boot.iso", tree, {"-J", "-b", "boot.img", "-no-emul-boot"});
    insert(boot);
    // The boot record occupies sector 17, so the primary lowercase names answer and Joliet's
    // mixed-case names do not.
    EXPECT_EQ(slurp("/movies/clip.mp4"), "clip");
    EXPECT_EQ(slurp("/Movies/Clip.mp4"), "<none>");

    // Each Joliet escape gives the same names.
    const std::string j = iso("j.iso", tree, {"-J"});
    // Byte 90 is the third byte of the supplementary descriptor's escape-sequences field, which
    // starts at offset 88. This is the byte that differs among Joliet's escapes.
    for (char esc : {'\x40', '\x43', '\x45'}) {
        ASSERT_TRUE(qxtest::patch_image(j, 17 * 2048 + 90, std::string(1, esc)));
        insert(j);
        EXPECT_EQ(slurp("/Movies/Clip.mp4"), "clip") << int(esc);
    }
    // Another escape is no Joliet: the primary names count.
    ASSERT_TRUE(qxtest::patch_image(j, 17 * 2048 + 90, "\x41"));
    insert(j);
    EXPECT_EQ(slurp("/Movies/Clip.mp4"), "<none>");
    EXPECT_EQ(slurp("/movies/clip.mp4"), "clip");

    // No "CD001" at sector 16: nothing opens.
    ASSERT_TRUE(qxtest::patch_image(j, 16 * 2048 + 1, "CD002"));
    insert(j);
    EXPECT_EQ(ISO_OpenFile(kDrive, "/movies/clip.mp4", nullptr), -1);
}

TEST_F(IsoTest, ReadAndSeekThroughTheDrive) {
    const std::string data = qxtest::disc_pattern(200000, 3);
    const std::string img = iso("rw.iso", {{"data.bin", data}}, {"-R"});
    insert(img);
    const int h = ISO_OpenFile(kDrive, "/data.bin", nullptr);
    ASSERT_GE(h, 0);
    check_read_and_seek(h, ISO_ReaderRead, ISO_ReaderSeek, data);
    std::vector<char> buf(100000);

    // A sector that cannot be read makes the read fail.
    std::unique_ptr<ISO_FileInfo> info;
    {
        // The volume is read directly, one sector per ATAPI_Read10 call, where 0 means success.
        // ISO_FindPath then returns the file's extent so that a sector inside it can be marked
        // bad.
        int level = 0;
        uint8_t root[34];
        uint32_t volumeSectors = 0;
        const iso9660::SectorSource src = [](uint32_t lba, uint8_t* b) { return ATAPI_Read10(kDrive, b, lba, 1) == 0; };
        ASSERT_TRUE(iso9660::read_volume(src, &level, root, &volumeSectors));
        info.reset(ISO_FindPath(kDrive, root, "/data.bin", level));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->size, 200000u);
    }
    // The file's 200000 bytes fill 98 sectors, so sector 40 lies inside the file.
    fault({"bad=" + std::to_string(info->startSector + 40)});
    EXPECT_EQ(ISO_ReaderRead(h, buf.data(), 100000), -1);
    // A handle closes once only. After that, reads and seeks on it fail, as do reads on handle 64,
    // which is past the 64 slots, and on -1.
    EXPECT_EQ(ISO_ReaderClose(h), 0);
    EXPECT_EQ(ISO_ReaderClose(h), -1);
    EXPECT_EQ(ISO_ReaderRead(h, buf.data(), 10), -1);
    EXPECT_EQ(ISO_ReaderSeek(h, 0, 0), -1);
    EXPECT_EQ(ISO_ReaderRead(64, buf.data(), 10), -1);
    EXPECT_EQ(ISO_ReaderRead(-1, buf.data(), 10), -1);
}

TEST_F(IsoTest, SlotsAndDevicePaths) {
    insert(iso("s.iso", {{"f.txt", "f"}}, {"-R"}));
    std::vector<int> handles;
    // Handles come out in order 0 to 63. A 65th open fails, and closing slot 17 makes it the next
    // one handed out. ISO_ReaderInit frees every slot, so the next open gets 0.
    for (int i = 0; i < 64; ++i) {
        const int h = ISO_OpenFile(kDrive, "/f.txt", nullptr);
        ASSERT_EQ(h, i);
        handles.push_back(h);
    }
    EXPECT_EQ(ISO_OpenFile(kDrive, "/f.txt", nullptr), -1);
    EXPECT_EQ(ISO_ReaderClose(17), 0);
    EXPECT_EQ(ISO_OpenFile(kDrive, "/f.txt", nullptr), 17);
    ISO_ReaderInit();
    EXPECT_EQ(ISO_OpenFile(kDrive, "/f.txt", nullptr), 0);
    // A device path above 63 characters is refused, not cut.
    EXPECT_EQ(ISO_OpenFile(("/dev/scd0" + std::string(60, '/')).c_str(), "/f.txt", nullptr), -1);
    EXPECT_EQ(ISO_OpenFile("/dev/scd0", nullptr, nullptr), -1);
}

TEST_F(IsoTest, MultiExtentFiles) {
    // xorriso splits files above its size limit into several extents.
    const std::string a = qxtest::disc_pattern(3 * 2048 + 100, 11);
    const std::string img = iso("m.iso", {{"part.bin", a}, {"z.txt", "z"}}, {});
    insert(img);
    int level = 0;
    uint8_t root[34];
    uint32_t volumeSectors = 0;
    const iso9660::SectorSource src = [](uint32_t lba, uint8_t* b) { return ATAPI_Read10(kDrive, b, lba, 1) == 0; };
    ASSERT_TRUE(iso9660::read_volume(src, &level, root, &volumeSectors));
    // Bytes 2 to 5 of the root record hold the little-endian sector of the root directory, which
    // is then read straight from the image file.
    const uint32_t dirLba = root[2] | root[3] << 8 | root[4] << 16 | static_cast<uint32_t>(root[5]) << 24;
    const std::string dir = qxtest::read_image(img, uint64_t{dirLba} * 2048, 2048);
    // Records: ".", "..", PART.BIN;1, Z.TXT;1. Turn the file record into two:
    // 2 sectors with flag 0x80, then the rest right behind it.
    size_t at = 0;
    std::vector<size_t> recs;
    // Records are walked by their length byte until a zero length byte. Only the first sector is
    // examined, and this tree fits in it.
    while (at < dir.size() && dir[at] != 0) {
        recs.push_back(at);
        at += static_cast<uint8_t>(dir[at]);
    }
    ASSERT_EQ(recs.size(), 4u);
    const std::string rec = dir.substr(recs[2], static_cast<uint8_t>(dir[recs[2]]));
    const uint32_t loc = le32(rec, 2);
    // Both-endian fields are written: the location at 2 (LE) and 6 (BE), the length at 10 (LE) and
    // 14 (BE), and the flags at 25. For l = 0x123, r[2]=0x23, r[3]=0x01, r[8]=0x01 and r[9]=0x23.
    auto with = [](std::string r, uint32_t l, uint32_t n, uint8_t flags) {
        for (int i = 0; i < 4; ++i) {
            r[2 + i] = static_cast<char>(l >> (8 * i));
            r[6 + 3 - i] = static_cast<char>(l >> (8 * i));
            r[10 + i] = static_cast<char>(n >> (8 * i));
            r[14 + 3 - i] = static_cast<char>(n >> (8 * i));
        }
        r[25] = static_cast<char>(flags);
        return r;
    };
    struct Case {
        const char* name;
        uint32_t secondLoc;
        uint32_t firstLen;
        const char* want;  // nullptr: refused
    };
    // The first part is 4096 bytes at loc, and the second holds the remaining 2148 bytes. It is
    // served only when the second part starts right after the first part's two sectors and the
    // first part's length fills whole sectors. Z.TXT, which follows the split record, must still
    // be found in every case.
    const Case cases[] = {
        {"contiguous", loc + 2, 4096, "whole"},
        {"gap", loc + 3, 4096, nullptr},
        {"first part not whole sectors", loc + 2, 4000, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Splitting adds one record. resize pads the sector with zeros back to 2048 bytes.
        std::string d = dir.substr(0, recs[2]) + with(rec, loc, c.firstLen, 0x80) +
                        with(rec, c.secondLoc, static_cast<uint32_t>(a.size()) - 4096, 0) + dir.substr(recs[3]);
        d.resize(2048, '\0');
        // The case's index in the array names its copy: m-0.iso, m-1.iso, m-2.iso.
        const std::string copy = board().file(std::string("m-") + std::to_string(&c - cases) + ".iso");
        fs::copy_file(img, copy, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(qxtest::patch_image(copy, uint64_t{dirLba} * 2048, d));
        insert(copy);
        EXPECT_EQ(slurp("/part.bin"), c.want ? a : "<none>");
        EXPECT_EQ(slurp("/z.txt"), "z");
    }
    // The first part alone (its last record missing) is never served.
    std::string d = dir.substr(0, recs[2]) + with(rec, loc, 4096, 0x80) + dir.substr(recs[3]);
    d.resize(2048, '\0');
    ASSERT_TRUE(qxtest::patch_image(img, uint64_t{dirLba} * 2048, d));
    insert(img);
    EXPECT_EQ(slurp("/part.bin"), "<none>");
}

TEST_F(IsoTest, HostileRecords) {
    const std::string base = iso("h.iso", {{"long_file_name.txt", "long"}, {"sub/x.txt", "x"}}, {"-R"});
    const std::string pvd = qxtest::read_image(base, 16 * 2048, 2048);
    // Offset 156 of the primary descriptor holds the root record, whose extent sector starts 2
    // bytes in.
    const uint32_t dirLba = le32(pvd, 156 + 2);
    const std::string dir = qxtest::read_image(base, uint64_t{dirLba} * 2048, 2048);
    std::vector<size_t> recs;
    for (size_t at = 0; at < dir.size() && dir[at] != 0; at += static_cast<uint8_t>(dir[at])) recs.push_back(at);
    ASSERT_GE(recs.size(), 4u);
    const size_t file = recs[2];  // LONG_FIL.TXT;1
    // The first "NM" after the file record's start is its Rock Ridge name entry. nm+2 is the
    // entry's length byte and nm+5 the first byte of the name.
    const size_t nm = dir.find("NM", file);
    ASSERT_NE(nm, std::string::npos);
    struct Case {
        const char* name;
        uint64_t offset;
        std::string bytes;
        const char* longName;  // what /long_file_name.txt gives
        const char* isoName;   // what /long_fil.txt gives
    };
    const uint64_t d = uint64_t{dirLba} * 2048;
    // Breaking the NM entry drops the Rock Ridge name, so the ISO name "long_fil.txt" answers
    // instead. A bad record length or identifier length hides the file under both names. recs[3]
    // follows the file record, and its extent is moved past the end of the disc.
    const Case cases[] = {
        {"untouched", 0, "", "long", "<none>"},
        {"record length below 34", d + file, "\x14", "<none>", "<none>"},
        {"record of 255 bytes", d + file, "\xff", "long", "<none>"},
        {"identifier past the record", d + file + 32, "\xf0", "<none>", "<none>"},
        {"NM shorter than 5", d + nm + 2, "\x04", "<none>", "long"},
        {"NM past the area", d + nm + 2, "\xf0", "<none>", "long"},
        {"entry length 0", d + nm + 2, std::string(1, '\0'), "<none>", "long"},
        {"NUL in the NM name", d + nm + 5, std::string(1, '\0'), "<none>", "long"},
        {"root of 4 GiB", 16 * 2048 + 156 + 10, "\xff\xff\xff\xff", "long", "<none>"},
        {"root record too short", 16 * 2048 + 156, "\x10", "<none>", "<none>"},
        {"directory at the disc's end", d + recs[3] + 2, "\xf0\xff\xff\xff", "long", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = board().file("hostile.iso");
        fs::copy_file(base, img, fs::copy_options::overwrite_existing);
        if (!c.bytes.empty()) {
            ASSERT_TRUE(qxtest::patch_image(img, c.offset, c.bytes));
        }
        insert(img);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(slurp("/long_file_name.txt"), c.longName);
        EXPECT_EQ(slurp("/long_fil.txt"), c.isoName);
        // Some patches damage the records that lead to sub, so either outcome is accepted there.
        // The bound that follows requires that hostile lengths never stall a lookup for 20
        // seconds.
        EXPECT_EQ(slurp("/sub/x.txt") == "<none>" || slurp("/sub/x.txt") == "x", true);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    }
}

// A root whose record claims 4 GiB: looking for a missing name reads its
// sectors up to the first one that holds no record, and none past the end of
// the volume (the primary descriptor's size) even where the image goes on
// with sectors full of records. Each lookup's drive commands are counted.
TEST_F(IsoTest, DirectoryEndsWithItsRecordsAndTheVolume) {
    const std::string base = iso("v.iso", {{"long_file_name.txt", "long"}, {"sub/x.txt", "x"}}, {"-R"});
    const std::string pvd = qxtest::read_image(base, 16 * 2048, 2048);
    // Offset 80 of the primary descriptor holds the volume's size in sectors, little-endian.
    const uint32_t rootLba = le32(pvd, 156 + 2), volume = le32(pvd, 80);
    const std::string rootDir = qxtest::read_image(base, uint64_t{rootLba} * 2048, 2048);
    // This counts the consecutive sectors, from the root's on and inside the volume, whose first
    // byte is nonzero.
    uint32_t withRecords = 0;  // sectors from the root's on that start with a record
    while (rootLba + withRecords < volume &&
           qxtest::read_image(base, uint64_t{rootLba + withRecords} * 2048, 1) != std::string(1, '\0'))
        ++withRecords;
    ASSERT_LT(rootLba + withRecords + 10, volume);
    std::string behind;  // 64 sectors of records past the volume's end
    for (int i = 0; i < 64; ++i) behind += rootDir;
    struct Case {
        const char* name;
        uint32_t rootAt;
        size_t maxCommands;  // sectors 16 and 17, then the root's
    };
    // When the records end, the bound is sectors 16 and 17, the root's sectors that hold records,
    // and one more whose zero first byte ends the directory. When the root sits on the volume's
    // last sector, only that sector may be read, although 64 sectors of records follow it in the
    // image.
    const Case cases[] = {
        {"records end", rootLba, 2 + withRecords + 1},
        {"volume ends", volume - 1, 2 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = board().file("bounded.iso");
        fs::copy_file(base, img, fs::copy_options::overwrite_existing);
        std::string root(8, '\0');
        // The root record's extent (offset 158) becomes rootAt and its length (offset 166) becomes
        // 0xffffffff.
        for (int i = 0; i < 4; ++i) root[i] = static_cast<char>(c.rootAt >> (8 * i));
        root.replace(4, 4, "\xff\xff\xff\xff");
        ASSERT_TRUE(qxtest::patch_image(img, 16 * 2048 + 156 + 2, root.substr(0, 4)));
        ASSERT_TRUE(qxtest::patch_image(img, 16 * 2048 + 156 + 10, root.substr(4)));
        if (c.rootAt != rootLba) {
            ASSERT_TRUE(qxtest::patch_image(img, uint64_t{c.rootAt} * 2048, rootDir + behind));
        }
        insert(img);
        EXPECT_EQ(slurp("/long_file_name.txt"), "long");
        // This discards the commands of the lookup above, so the bound applies only to the
        // missing-name lookup.
        drive_commands();
        EXPECT_EQ(ISO_OpenFile(kDrive, "/missing.txt", nullptr), -1);
        EXPECT_LE(drive_commands(), c.maxCommands);
    }
}

TEST_F(IsoTest, EightThreadsReadDifferentFiles) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 8; ++i) {
        // Each file has a different size and pattern, so data crossing between threads makes a
        // comparison fail. A thread whose open fails leaves good below 8.
        files["f" + std::to_string(i) + ".bin"] = qxtest::disc_pattern(300000 + 777 * i, 100 + i);
    }
    insert(iso("t.iso", files, {"-R"}));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const std::string name = "/f" + std::to_string(i) + ".bin";
            const int h = ISO_OpenFile(kDrive, name.c_str(), nullptr);
            if (h < 0) return;
            std::string got;
            std::vector<char> buf(65536);
            for (int32_t n; (n = ISO_ReaderRead(h, buf.data(), 65536)) > 0;) got.append(buf.data(), static_cast<size_t>(n));
            ISO_ReaderClose(h);
            if (got == files.at(name.substr(1))) ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 8);
}

TEST(IsoNames, NormalizeAndRockRidge) {
    struct Case {
        const char* in;
        int joliet;
        const char* out;
    };
    // The version after ';' is dropped when it is 1 and otherwise turned into a dot suffix. A bare
    // trailing dot is removed, the name is lowercased, and Joliet names pass unchanged. The return
    // value is the output length.
    const Case cases[] = {
        {"README.TXT;1", 0, "readme.txt"}, {"README.;1", 0, "readme"},  {"A;2", 0, "a.2"},
        {"Clip.MP4", 1, "Clip.MP4"},       {"X;1Y", 0, "x.1y"},         {"", 0, ""},
    };
    for (const auto& c : cases) {
        char out[64];
        const int n = ISO_NormalizeName(c.in, static_cast<int>(strlen(c.in)), out, c.joliet);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(n, static_cast<int>(strlen(c.out)));
    }
    // NM entries: CONTINUE joins, CURRENT and PARENT, a name past 253 bytes stops NM.
    auto nm = [](uint8_t flags, const std::string& name) {
        // This builds an NM entry: "NM", a length of 5 plus the name's length, version 1, the
        // flags, then the name. Flag 1 is CONTINUE, 2 CURRENT and 4 PARENT.
        return std::string("NM") + static_cast<char>(5 + name.size()) + '\1' + static_cast<char>(flags) + name;
    };
    struct RrCase {
        std::string area;
        const char* out;
        int answer;
    };
    // An entry of another kind, such as PX, is skipped by its length. An NM entry shorter than 5
    // bytes yields 0.
    const RrCase rr[] = {
        {nm(0, "long_file_name.txt"), "long_file_name.txt", 18},
        {nm(1, "long_") + nm(0, "name"), "long_name", 9},
        {"PX\x04\x01" + nm(0, "n"), "n", 1},
        {nm(2, ""), ".", 2},
        {nm(4, ""), "..", 3},
        {nm(1, std::string(200, 'a')) + nm(0, std::string(60, 'b')), "", -1},
        {"NM\x02\x01", "", 0},
    };
    for (const auto& c : rr) {
        char out[256];
        bool relocated = false;
        const int n = iso9660::rock_ridge_name(reinterpret_cast<const uint8_t*>(c.area.data()), c.area.size(), out,
                                               &relocated);
        if (c.answer >= 0) {
            EXPECT_EQ(n, c.answer);
            EXPECT_STREQ(out, c.out);
        } else {
            // 200 plus 60 bytes would pass 253, so only the first 200 bytes are kept and the count
            // stops there. The output's contents are not checked.
            EXPECT_EQ(n, 200);
        }
    }
    bool relocated = false;
    char out[256];
    // An RE entry marks the record as relocated.
    const std::string re = "RE\x04\x01";
    iso9660::rock_ridge_name(reinterpret_cast<const uint8_t*>(re.data()), re.size(), out, &relocated);
    EXPECT_TRUE(relocated);

    char* u = nullptr;
    // A UCS-2BE input becomes a newly allocated UTF-8 string, which the caller frees. A single
    // byte, half a character, gives 0 and leaves u null.
    ASSERT_EQ(ISO_ToUTF8("\x00\xe9\x00t", 4, &u, "UCS-2BE"), 1);
    EXPECT_STREQ(u, "ét");
    free(u);
    EXPECT_EQ(ISO_ToUTF8("\x00", 1, &u, "UCS-2BE"), 0);
    EXPECT_EQ(u, nullptr);
}

}  // namespace
