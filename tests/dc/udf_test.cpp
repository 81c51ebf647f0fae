// The UDF reader against the simulated drive, on pure-UDF discs of
// genisoimage and pycdlib, an empty mkudffs volume and the BD-style volume of
// our own writer (and patched copies of it for hostile structures).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dc/DC_Api_files.h"
#include "dc/disc/atapi.h"
#include "dc/disc/iso9660.h"
#include "dc/disc/udf.h"
#include "sim/tools/lib/drive_board.h"
#include "support/drive_fixture.h"
#include "support/osal_fixture.h"
#include "support/subprocess.h"
#include "support/udf_image.h"

namespace fs = std::filesystem;

namespace {

using qxtest::kDrive;
// The failure code as the int32_t that the calls return.
constexpr int32_t kFailed = static_cast<int32_t>(QX_DC_ERR_FAILED);

// The little-endian bytes of v: le32(25) is 0x19 followed by three zero bytes. Two of them joined
// make an eight-byte field.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// SetUp and TearDown both call UDF_ReaderInit, which frees every reader slot, so each test starts
// at slot 0, as the slot checks expect.
class UdfTest : public qxtest::DriveReaderTest {
protected:
    void SetUp() override {
        DriveReaderTest::SetUp();
        UDF_ReaderInit();
    }
    void TearDown() override {
        UDF_ReaderInit();
        DriveReaderTest::TearDown();
    }
    // Every image goes into the drive as a BD profile disc.
    void insert(const std::string& img) { DriveReaderTest::insert(img, "profile=bd"); }
    // Built on first use and kept in bd_ for the rest of the test. HostileStructures patches this
    // file in place and puts the original bytes back.
    const qxtest::BdVolume& bd() {
        if (bd_.path.empty()) bd_ = qxtest::make_bd_volume(board().dir(), "bd.udf");
        return bd_;
    }
    // The whole file at PATH on the disc in the drive, or "<none>".
    static std::string slurp(const char* path) {
        return DriveReaderTest::slurp(UDF_OpenFile(kDrive, path, nullptr), UDF_ReaderRead, UDF_ReaderClose);
    }
    // Seeks to the absolute position pos, then reads up to n bytes. A short read comes back
    // shortened: 100 bytes asked for 7 bytes before the end give 7.
    static std::string at(int h, int64_t pos, uint32_t n) {
        if (UDF_ReaderSeek(h, pos, 0) != pos) return "<seek>";
        std::string s(n, '\0');
        const int32_t got = UDF_ReaderRead(h, s.data(), n);
        if (got < 0) return "<error>";
        s.resize(static_cast<size_t>(got));
        return s;
    }
    // Each entry becomes "characteristics:name". The parent comes first with an empty name (8 on
    // these discs), directories show 2 and files 0. The list is freed here, and a failed call
    // gives {"<fail>"}.
    static std::vector<std::string> listing(const char* dir) {
        QX_DC_DirEntry* list = nullptr;
        if (QX_DC_UDF_ListDir(kDrive, dir, &list) != 0) return {"<fail>"};
        std::vector<std::string> out;
        for (auto* e = list; e; e = e->next) out.push_back(std::to_string(e->characteristics) + ":" + e->name);
        QX_DC_FreeDirList(list);
        return out;
    }

    qxtest::BdVolume bd_;
};

TEST_F(UdfTest, LookupTable) {
    // 150000 bytes span many 2048-byte sectors.
    const std::string big = qxtest::disc_pattern(150000, 7);
    const std::map<std::string, std::string> tree = {
        {"readme.txt", "plain readme"},  {"Movies/Clip.mp4", "clip bytes"}, {"BDMV/index.bdmv", "INDX0200"},
        {"BDMV_OLD/index.bdmv", "old"},  {"My Movies/a.mp4", "a in my movies"}, {"clip 1.mp4", "clip one"},
        {"a/b/c/d.txt", "deep"},         {"big.bin", big},
    };
    struct Case {
        const char* path;
        std::string want;  // "<none>": not found
    };
    // Lookup is case-sensitive, and repeated or trailing slashes are skipped. "/clip" is no prefix
    // match for "clip 1.mp4", and a path that uses a file as a directory fails.
    const std::vector<Case> toolCases = {
        {"/readme.txt", "plain readme"},
        {"/README.TXT", "<none>"},
        {"/Movies/Clip.mp4", "clip bytes"},
        {"/movies/clip.mp4", "<none>"},
        {"/BDMV/index.bdmv", "INDX0200"},
        {"/BDMV_OLD/index.bdmv", "old"},
        {"/BDM/index.bdmv", "<none>"},
        {"/My Movies/a.mp4", "a in my movies"},
        {"/clip 1.mp4", "clip one"},
        {"/clip", "<none>"},
        {"//a/b//c/d.txt", "deep"},
        {"/a/b/c/d.txt/", "deep"},
        {"/a/b/x/d.txt", "<none>"},
        {"/readme.txt/x", "<none>"},
        {"/big.bin", big},
    };
    struct Disc {
        const char* name;
        std::string image;
        std::vector<Case> cases;
    };
    const qxtest::BdVolume& v = bd();
    std::vector<Disc> discs = {
        {"genisoimage -udf", qxtest::make_udf_genisoimage(board().dir(), "g.udf", tree), toolCases},
        {"pycdlib", qxtest::make_udf_pycdlib(board().dir(), "p.udf", tree), toolCases},
        {"BD volume",
         v.path,
         {{"/BDMV/STREAM/00001.m2ts", qxtest::disc_pattern(qxtest::kBdStreamSize, 1)},
          {"/BDMV/index.bdmv", "INDX0200" + qxtest::disc_pattern(40, 5)},
          {"/bdmv/index.bdmv", "<none>"},
          {"/BDMV/STREAM/00003.m2ts", "<none>"},
          {"/scattered.bin", qxtest::bd_scattered_content()},
          {"/embedded.txt", "embedded in its entry"},
          {"/dup.txt", "new"},
          {"/gone.txt", "<none>"},
          {"/Été.txt", "e-acute"},
          {"/Ła.txt", "L-stroke a"},
          {"/Aa.txt", "A a"},
          {"/many/f000", "shared"},
          {"/many/f099", "shared"},
          {"/many/f100", "<none>"},
          {"/scattered.bin/x", "<none>"}}},
    };
    for (auto& d : discs) {
        SCOPED_TRACE(d.name);
        insert(d.image);
        for (const auto& c : d.cases) {
            SCOPED_TRACE(c.path);
            // EXPECT_TRUE prints no values on a mismatch, which keeps the 150000-byte content out
            // of the log.
            EXPECT_TRUE(slurp(c.path) == c.want);
        }
    }
    // 7-Zip reads the tool discs made pure UDF alike (it has no metadata partitions).
    for (size_t i = 0; i < 2; ++i) {
        for (const char* member : {"big.bin", "My Movies/a.mp4"}) {
            const auto r = qxtest::run({"/usr/bin/7z", "x", "-so", discs[i].image, member});
            EXPECT_EQ(r.status, 0) << discs[i].name << r.err;
            insert(discs[i].image);
            EXPECT_TRUE(slurp((std::string("/") + member).c_str()) == r.out) << discs[i].name << " " << member;
        }
    }

    // A bridge disc carries "CD001" at sector 16: the UDF reader wants "BEA01" there.
    insert(qxtest::make_iso(board().dir(), "bridge.iso", tree, {"-udf"}));
    // The UDF calls give up on the bridge disc.
    EXPECT_EQ(UDF_OpenFile(kDrive, "/readme.txt", nullptr), -1);
    EXPECT_EQ(QX_DC_UDF_FileExists(kDrive, "/readme.txt"), kFailed);
}

TEST_F(UdfTest, ReadAndSeekThroughTheDrive) {
    const qxtest::BdVolume& v = bd();
    insert(v.path);
    const std::string data = qxtest::disc_pattern(qxtest::kBdStreamSize, 1);
    const int h = UDF_OpenFile(kDrive, "/BDMV/STREAM/00001.m2ts", nullptr);
    ASSERT_GE(h, 0);
    check_read_and_seek(h, UDF_ReaderRead, UDF_ReaderSeek, data);
    std::vector<char> buf(100000);

    // Above 1 GiB: the second extent lies before the first on the disc.
    const int big = UDF_OpenFile(kDrive, "/BDMV/STREAM/00002.m2ts", nullptr);
    ASSERT_GE(big, 0);
    // One GiB less one sector, where the first extent ends. at(big, edge - 7, 16) takes the 7
    // bytes "<A-end>" before it and the 9 bytes "<B-start>" after it.
    const int64_t edge = 0x3FFFF800;
    EXPECT_EQ(at(big, 0, 9), "<A-start>");
    EXPECT_EQ(at(big, edge - 7, 16), "<A-end><B-start>");
    // Whence 2 counts the offset back from the end: 7 gives kBdBigSize - 7, where "<B-end>"
    // starts.
    EXPECT_EQ(UDF_ReaderSeek(big, 7, 2), static_cast<int64_t>(qxtest::kBdBigSize) - 7);
    EXPECT_EQ(at(big, static_cast<int64_t>(qxtest::kBdBigSize) - 7, 100), "<B-end>");
    // A read across the edge in one call: partial sectors and runs on both sides.
    std::string across(70000, '\0');
    // The read starts 35000 bytes before the edge and asks for 70000, but 40000 come back: the
    // file ends 5000 bytes past the edge, so 35000 + 5000. Past "<B-start>" the second extent
    // holds zeros up to its last 7 bytes.
    ASSERT_EQ(UDF_ReaderSeek(big, edge - 35000, 0), edge - 35000);
    ASSERT_EQ(UDF_ReaderRead(big, across.data(), 70000), 40000);
    EXPECT_EQ(across.substr(35000 - 7, 16), "<A-end><B-start>");
    EXPECT_EQ(across.substr(35000 + 9, 5000 - 16), std::string(5000 - 16, '\0'));
    EXPECT_EQ(across.substr(40000 - 7, 7), "<B-end>");
    EXPECT_EQ(UDF_ReaderClose(big), 0);

    // The scattered file through the volume calls, block by block.
    {
        auto vol = std::make_unique<UDF_Volume>();
        ASSERT_EQ(UDF_OpenVolume(vol.get(), kDrive), 0);
        UDF_File f{};
        ASSERT_EQ(UDF_LookupPath(vol.get(), &f, "/scattered.bin"), 0);
        // The file lies in four separate runs on the disc.
        EXPECT_EQ(f.extents.size(), 4u);
        EXPECT_EQ(f.fileType, UDF_FILETYPE_FILE);
        std::string got(f.length + 10, '\0');
        // UDF_ReadData keeps its position in f. The second call continues at byte 3000, and asking
        // for 10 bytes more than remain returns just f.length - 3000.
        EXPECT_EQ(UDF_ReadData(vol.get(), &f, got.data(), 3000), 3000);
        EXPECT_EQ(UDF_ReadData(vol.get(), &f, got.data() + 3000, static_cast<uint32_t>(got.size() - 3000)),
                  static_cast<int32_t>(f.length - 3000));
        got.resize(f.length);
        EXPECT_TRUE(got == qxtest::bd_scattered_content());
    }

    // A sector that cannot be read makes the read fail; the position keeps
    // what was consumed before it.
    fault({"bad=" + std::to_string(v.partitionStart + 200 + 40)});
    ASSERT_EQ(UDF_ReaderSeek(h, 0, 0), 0);
    EXPECT_EQ(UDF_ReaderRead(h, buf.data(), 100000), -1);
    EXPECT_EQ(UDF_ReaderSeek(h, 0, 1), 65536);
    fault({"clear"});

    // Slots: 64 at most, a closed one is free again.
    std::vector<int> handles = {h};
    for (int i = 1; i < 64; ++i) {
        const int n = UDF_OpenFile(kDrive, "/embedded.txt", nullptr);
        ASSERT_EQ(n, i);
        handles.push_back(n);
    }
    EXPECT_EQ(UDF_OpenFile(kDrive, "/embedded.txt", nullptr), -1);
    EXPECT_EQ(UDF_ReaderClose(17), 0);
    EXPECT_EQ(UDF_ReaderClose(17), -1);
    EXPECT_EQ(UDF_ReaderRead(17, buf.data(), 1), -1);
    EXPECT_EQ(UDF_ReaderSeek(17, 0, 0), -1);
    // The freed slot 17 is handed out again.
    EXPECT_EQ(UDF_OpenFile(kDrive, "/embedded.txt", nullptr), 17);
    // 64 and -1 lie outside slots 0 to 63.
    EXPECT_EQ(UDF_ReaderRead(64, buf.data(), 1), -1);
    EXPECT_EQ(UDF_ReaderRead(-1, buf.data(), 1), -1);
    // A device path above 63 characters is refused, not cut.
    UDF_ReaderInit();
    // "/dev/scd0" plus 60 slashes makes 69 characters.
    EXPECT_EQ(UDF_OpenFile(("/dev/scd0" + std::string(60, '/')).c_str(), "/embedded.txt", nullptr), -1);
    // After UDF_ReaderInit the slots start again at 0.
    EXPECT_EQ(UDF_OpenFile(kDrive, "/embedded.txt", nullptr), 0);
}

TEST_F(UdfTest, DiscUtilitiesAndReaders) {
    const qxtest::BdVolume& v = bd();
    insert(v.path);
    uint32_t sector = 0;
    uint64_t size = 0;
    EXPECT_EQ(QX_DC_UDF_GetFileSector(kDrive, "/BDMV/STREAM/00001.m2ts", &sector), 0);
    // The result is the start of the first extent. For 00002.m2ts that is partitionStart + 400,
    // even though its second extent lies before it.
    EXPECT_EQ(sector, v.partitionStart + 200);
    EXPECT_EQ(QX_DC_UDF_GetFileSector(kDrive, "/BDMV/STREAM/00002.m2ts", &sector), 0);
    EXPECT_EQ(sector, v.partitionStart + 400);
    // A file whose data sits in its entry has no sector to give, so the call fails.
    EXPECT_EQ(QX_DC_UDF_GetFileSector(kDrive, "/embedded.txt", &sector), kFailed);
    EXPECT_EQ(QX_DC_UDF_GetFileSector(kDrive, "/none", &sector), kFailed);
    // The null check comes before the lookup: a missing file with a null out pointer still gives
    // QX_DC_ERR_NULL_ARGUMENT.
    EXPECT_EQ(QX_DC_UDF_GetFileSector(kDrive, "/none", nullptr), static_cast<int32_t>(QX_DC_ERR_NULL_ARGUMENT));
    EXPECT_EQ(QX_DC_UDF_GetFileSize(kDrive, "/BDMV/STREAM/00002.m2ts", &size), 0);
    EXPECT_EQ(size, qxtest::kBdBigSize);
    EXPECT_EQ(QX_DC_UDF_GetFileSize(kDrive, "/embedded.txt", &size), 0);
    // 21 is the length of "embedded in its entry".
    EXPECT_EQ(size, 21u);
    EXPECT_EQ(QX_DC_UDF_GetFileSize(kDrive, "/gone.txt", &size), kFailed);
    EXPECT_EQ(QX_DC_UDF_GetFileSize(kDrive, "/x", nullptr), static_cast<int32_t>(QX_DC_ERR_NULL_ARGUMENT));
    // Directories count as existing, and names match case-sensitively.
    EXPECT_EQ(QX_DC_UDF_FileExists(kDrive, "/BDMV/STREAM"), 0);
    EXPECT_EQ(QX_DC_UDF_FileExists(kDrive, "/BDMV/STREAM/00001.M2TS"), kFailed);

    // Entries come in directory order, not sorted: scattered.bin comes before embedded.txt.
    EXPECT_EQ(listing("/BDMV/STREAM"), (std::vector<std::string>{"8:", "0:00001.m2ts", "0:00002.m2ts"}));
    EXPECT_EQ(listing("/"), (std::vector<std::string>{"8:", "2:BDMV", "2:many", "0:scattered.bin", "0:embedded.txt",
                                                      "0:dup.txt", "0:Été.txt", "0:Ła.txt", "0:Aa.txt"}));
    const auto many = listing("/many");
    // The parent entry plus f000 to f099.
    ASSERT_EQ(many.size(), 101u);
    EXPECT_EQ(many[100], "0:f099");
    EXPECT_EQ(listing("/embedded.txt"), (std::vector<std::string>{"<fail>"}));
    EXPECT_EQ(listing("/nowhere"), (std::vector<std::string>{"<fail>"}));
    // A non-null value before the call shows that a failed ListDir sets the list to nullptr.
    QX_DC_DirEntry* list = reinterpret_cast<QX_DC_DirEntry*>(1);
    EXPECT_EQ(QX_DC_UDF_ListDir(kDrive, nullptr, &list), kFailed);
    EXPECT_EQ(list, nullptr);

    // A drive reader of a UDF-only disc reads through the UDF reader.
    QX_DC_FileReader* r = nullptr;
    ASSERT_EQ(QX_DC_GetRead12Reader(kDrive, "/BDMV/index.bdmv", &r), 0);
    ASSERT_NE(r, nullptr);
    // The reader's read is UDF_ReaderRead itself, and it has no open function.
    EXPECT_EQ(r->read, UDF_ReaderRead);
    EXPECT_EQ(r->open, nullptr);
    char head[8];
    EXPECT_EQ(r->read(r->handle, head, 8), 8);
    EXPECT_EQ(std::string(head, 8), "INDX0200");
    // Seeking 0 from the end gives the length: the 8 bytes of "INDX0200" plus 40 bytes of pattern.
    EXPECT_EQ(r->seek(r->handle, 0, 2), 48);
    const int32_t slot = r->handle;
    EXPECT_EQ(QX_DC_CloseReader(r), 0);
    // Closing the reader frees its UDF slot, so a read on the old handle fails.
    EXPECT_EQ(UDF_ReaderRead(slot, head, 1), -1);
    EXPECT_EQ(QX_DC_GetRead12Reader(kDrive, "/gone.txt", &r), kFailed);
    EXPECT_EQ(r, nullptr);

    // An empty volume of mkudffs: its root (embedded in the entry) holds the
    // parent entry alone; its logical volume precedes its partition.
    insert(qxtest::make_udf_mkudffs(board().dir(), "m.udf"));
    // Only the parent, which shows 10 on this disc.
    EXPECT_EQ(listing("/"), (std::vector<std::string>{"10:"}));
    EXPECT_EQ(QX_DC_UDF_FileExists(kDrive, "/"), 0);
    EXPECT_EQ(QX_DC_UDF_FileExists(kDrive, "/a"), kFailed);
}

TEST_F(UdfTest, HostileStructures) {
    const qxtest::BdVolume& v = bd();
    const auto& a = v.at;
    // Offsets of descriptor fields (ECMA-167 3/10.6, 4/14; the second map is
    // the metadata partition's).
    const uint64_t lvd = a.at("lvd"), metaMap = lvd + 446;
    using Patch = std::pair<uint64_t, std::string>;
    struct Case {
        const char* name;
        std::vector<Patch> patches;
        bool volumeOpens;
    };
    // 0xFFFFFFF0 as four little-endian bytes; huge + huge fills an eight-byte field with it in
    // both halves.
    const std::string huge = le32(0xFFFFFFF0);
    // Two zero bytes written over the start of a descriptor; in "no anchor" this alone keeps the
    // volume from opening.
    const std::string none(2, '\0');
    const uint64_t mainEnd = a.at("pd") + 2048;  // the main sequence's terminator
    // volumeOpens is the only expectation that differs per case. Every case gets the same
    // remaining checks, below.
    const Case cases[] = {
        {"no anchor", {{a.at("anchor"), none}}, false},
        {"main sequence of 4 GiB without terminator", {{a.at("anchor") + 16, huge}, {mainEnd, none}}, true},
        {"no logical volume in the main sequence: the reserve one", {{lvd, none}}, true},
        {"map table of 4 GiB", {{lvd + 264, huge}}, true},
        {"4 G partition maps", {{lvd + 268, huge}}, true},
        {"map of length 0", {{lvd + 441, std::string(1, '\0')}}, false},
        {"metadata map names partition 7", {{metaMap + 38, "\x07"}}, false},
        {"metadata file outside the partition", {{metaMap + 40, huge}}, false},
        {"metadata file descriptors past the entry", {{a.at("metadata.entry") + 212, le32(4000)}}, false},
        {"partition of 4 G blocks at sector 4 G", {{a.at("pd") + 188, huge + huge}}, false},
        {"file set extent of 4 GiB without a set",
         {{lvd + 248, le32(0x3FFFFFFF)}, {a.at("fsd"), none}},
         false},
        {"root ICB of 1 GiB on no entry", {{a.at("fsd") + 400, le32(0x3FFFFFFF) + le32(25)}}, false},
        {"root entry extended attributes of 4 GiB", {{a.at("root.entry") + 208, huge}}, false},
        {"root directory of 1 GiB in a metadata partition of 64 KiB",
         {{a.at("root.entry") + 216, le32(0x3FFFFFFF)}, {a.at("root.entry") + 56, huge + huge}},
         false},
        {"root identifier with 64 KiB implementation use", {{a.at("root.dir") + 36, "\xff\xff"}}, true},
        {"parent identifier name over its neighbours", {{a.at("root.dir") + 19, "\xff"}}, true},
        {"unknown name compression", {{a.at("root.dir") + 40 + 38, "\xfe"}}, true},
        {"continuation pointing to itself", {{a.at("aed") + 24, le32(0xC0000800) + le32(17) + "\x01"}}, true},
        {"continuation of 4 GiB descriptors", {{a.at("aed") + 20, huge}}, true},
        {"partition reference 9", {{a.at("scattered.entry") + 176 + 8, "\x09"}}, true},
        {"data block outside the partition", {{a.at("00001.entry") + 216 + 4, huge}}, true},
        {"stream directory descriptor form 7", {{a.at("stream.entry") + 34, "\x07"}}, true},
        {"embedded data longer than the entry", {{a.at("embedded.entry") + 172, le32(2000)}}, true},
        {"embedded data of 4 GiB", {{a.at("embedded.entry") + 56, huge + huge}}, true},
    };
    const char* const paths[] = {"/BDMV/STREAM/00001.m2ts", "/scattered.bin", "/embedded.txt", "/many/f099",
                                 "/Aa.txt"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Patch> saved;
        for (const auto& [off, bytes] : c.patches) {
            // The original bytes are read before patching, so the image can be put back.
            saved.emplace_back(off, qxtest::read_image(v.path, off, bytes.size()));
            ASSERT_TRUE(qxtest::patch_image(v.path, off, bytes));
        }
        insert(v.path);
        const auto t0 = std::chrono::steady_clock::now();
        auto vol = std::make_unique<UDF_Volume>();
        EXPECT_EQ(UDF_OpenVolume(vol.get(), kDrive), c.volumeOpens ? 0 : -1);
        for (const char* p : paths) {
            const std::string got = slurp(p);
            // Whatever length a patch claims, no read result may exceed kBdStreamSize bytes.
            EXPECT_TRUE(got.size() <= qxtest::kBdStreamSize) << p;
        }
        // The results are ignored: the listings must only return, within the time bound below.
        listing("/");
        listing("/many");
        // All the work on a patched disc, the volume open included, must end within 20 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        // Restored in reverse order, so where patches overlap, the oldest bytes are written last.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) ASSERT_TRUE(qxtest::patch_image(v.path, it->first, it->second));
    }
    // Untouched, everything is back.
    insert(v.path);
    EXPECT_EQ(slurp("/embedded.txt"), "embedded in its entry");
    EXPECT_TRUE(slurp("/scattered.bin") == qxtest::bd_scattered_content());

    // An unreadable directory block is an error, never a stale buffer.
    fault({"bad=" + std::to_string(a.at("root.dir") / 2048)});
    // The unreadable directory makes the lookup fail instead of reusing bytes from an earlier
    // read.
    EXPECT_EQ(slurp("/Aa.txt"), "<none>");
    EXPECT_EQ(listing("/"), (std::vector<std::string>{"<fail>"}));
}

// A 1.1 MB disc whose /many.bin has 64,490 extents of 1 GiB: refused at once,
// whether its partition is as long as the disc or claims 4 G blocks. A
// directory that holds itself, walked down 1000 times, stops once the open has
// read as many sectors as the disc has. Each open's drive commands are counted.
TEST_F(UdfTest, WorkBoundedByTheVolume) {
    struct Case {
        const char* name;
        uint32_t partitionBlocks;  // 0: the blocks the volume uses
    };
    const Case cases[] = {{"partition of the disc's blocks", 0}, {"partition of 4 G blocks", 0xFFFFFFFF}};
    std::string loops;
    // A path of 1000 steps down the directory that holds itself, about 5000 characters long.
    for (int i = 0; i < 1000; ++i) loops += "/loop";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img =
            qxtest::make_udf_extent_volume(board().dir(), "x.udf", 64490, c.partitionBlocks);
        ASSERT_FALSE(img.empty());
        // The disc's sector count, the bound on drive commands per open.
        const uint64_t sectors = fs::file_size(img) / 2048;
        EXPECT_LT(fs::file_size(img), 1200000u);
        insert(img);
        EXPECT_EQ(slurp("/small.txt"), "small");
        EXPECT_EQ(slurp("/loop/loop/small.txt"), "small");
        // The count so far is taken and dropped, so each check below covers only the call just
        // before it.
        drive_commands();
        EXPECT_EQ(UDF_OpenFile(kDrive, "/many.bin", nullptr), -1);
        // At most one command more than the disc has sectors, although the file lists 64,490
        // extents.
        EXPECT_LE(drive_commands(), sectors + 1);
        uint64_t size = 0;
        EXPECT_EQ(QX_DC_UDF_GetFileSize(kDrive, "/many.bin", &size), kFailed);
        EXPECT_LE(drive_commands(), sectors + 1);
        // Walking "loop" 1000 times fails after reading no more sectors than the disc has.
        EXPECT_EQ(UDF_OpenFile(kDrive, (loops + "/small.txt").c_str(), nullptr), -1);
        EXPECT_LE(drive_commands(), sectors + 1);
        // The loop directory lists what the root lists.
        EXPECT_EQ(listing("/loop/loop/loop"),
                  (std::vector<std::string>{"8:", "0:small.txt", "0:many.bin", "2:loop"}));
    }
}

TEST_F(UdfTest, EightThreadsReadDifferentFiles) {
    insert(bd().path);
    const std::map<std::string, std::string> files = {
        {"/BDMV/STREAM/00001.m2ts", qxtest::disc_pattern(qxtest::kBdStreamSize, 1)},
        {"/BDMV/index.bdmv", "INDX0200" + qxtest::disc_pattern(40, 5)},
        {"/scattered.bin", qxtest::bd_scattered_content()},
        {"/embedded.txt", "embedded in its entry"},
        {"/dup.txt", "new"},
        {"/many/f042", "shared"},
        {"/Ła.txt", "L-stroke a"},
        {"/Aa.txt", "A a"},
    };
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (const auto& [path, want] : files) {
        // Each thread copies its path and its wanted bytes. Only good is shared, and it is atomic;
        // each slurp opens a slot of its own.
        threads.emplace_back([&, p = path, w = want] {
            if (slurp(p.c_str()) == w) ++good;
        });
    }
    for (auto& t : threads) t.join();
    // All eight files must come back whole and correct.
    EXPECT_EQ(good.load(), 8);
}

TEST(UdfNames, DecodeToUtf8) {
    struct Case {
        std::string in;
        const char* out;  // nullptr: no name
    };
    // Builds a string from a literal's bytes, embedded NULs included, without the terminating NUL.
    auto b = [](auto const& lit) { return std::string(lit, sizeof lit - 1); };
    // The first byte selects the form. 8 takes one byte per character as its code point, so
    // "\xc9t\xe9" gives "Été". 16 takes big-endian pairs, so 0x01 0x41 is U+0141 "Ł", and a high
    // surrogate followed by a low one joins into one four-byte sequence. Empty input gives a valid
    // empty name. An odd byte count in form 16, a NUL character, and the ids 7 and 0xfe give no
    // name.
    const Case cases[] = {
        {"", ""},
        {b("\x08" "BDMV"), "BDMV"},
        {b("\x10\0B\0D\0M\0V"), "BDMV"},
        {b("\x08\xc9t\xe9"), "Été"},
        {b("\x10\x01\x41\x00\x61"), "Ła"},  // not "Aa": the high byte counts
        {b("\x10\x00\x41\x00\x61"), "Aa"},
        {b("\x10\x65\xe5\x67\x2c"), "日本"},
        {b("\x10\xd8\x3d\xde\x00"), "\xf0\x9f\x98\x80"},
        {b("\x10\xd8\x3d\x00\x61"), "\xed\xa0\xbd" "a"},  // a lone surrogate keeps its own bytes
        {b("\x10\x00\x41\x00"), nullptr},
        {b("\x08" "a\0b"), nullptr},
        {b("\x10\0a\0\0"), nullptr},
        {b("\x07" "abc"), nullptr},
        {b("\xfe" "abc"), nullptr},
    };
    for (const auto& c : cases) {
        std::string out;
        const bool ok = UDF_DecodeName(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), &out);
        // The decode must succeed exactly when a name is expected.
        EXPECT_EQ(ok, c.out != nullptr) << c.in;
        if (c.out) {
            EXPECT_EQ(out, c.out);
        }
    }
}

}  // namespace
