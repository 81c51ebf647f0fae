// MTD access on the simulated chip: erase with bad blocks and failures,
// padded writes with their read-back, bad-block marks.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "sim/devices/nand.h"
#include "sim/tools/lib/nand_board.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "upgrade/getsysinfo.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Erase-block and page sizes of the simulated chip, as the geometry check in VersionTableRoundTrip
// confirms: 64 pages of kPage make one kBlock.
constexpr uint32_t kBlock = 128 * 1024;
constexpr uint32_t kPage = 2048;

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// A default board with some faults planned, its whole-chip device open, and
// the chip as stored (for checks that do not go through the device).
struct Flash {
    // Each fault is a key and value pair that is planned on the board directory before the chip
    // and the whole-chip device are opened. A refused fault is reported as a test failure, but the
    // fixture is still built.
    explicit Flash(const std::vector<std::pair<const char*, const char*>>& faults = {}) {
        std::string err;
        for (const auto& [k, v] : faults)
            if (!qxsim::nand_fault(board.dir(), k, v, &err)) ADD_FAILURE() << err;
        chip = qxsim::nand::Chip::open(board.dir(), &err);
        fd = board::open("/dev/mtd_qx", O_RDWR);
    }
    ~Flash() { board::close(fd); }
    // Reads straight from the stored chip, so checks see what was kept without going through the
    // device descriptor or moving its position.
    Bytes stored(uint64_t off, size_t n) {
        Bytes b(n);
        chip->peek(off, b.data(), n);
        return b;
    }
    // Overwrites a whole block with V directly on the chip, with no erase first. The erase cases
    // use 0x00, so an erased block (0xff) can be told apart from one left alone.
    void fill(uint32_t block, uint8_t v) {
        Bytes b(kBlock, v);
        chip->poke(static_cast<uint64_t>(block) * kBlock, b.data(), b.size());
    }
    // Current offset of the device descriptor. NAND_Write moves it by whole pages, as the padding
    // case shows.
    off_t pos() { return board::lseek(fd, 0, SEEK_CUR); }
    void seek(off_t at) { ASSERT_EQ(board::lseek(fd, at, SEEK_SET), at); }
    // NAND_Write of N bytes of V at AT.
    QX_Status write(off_t at, size_t n, uint8_t v) {
        seek(at);
        return NAND_Write(fd, filled(n, v).data(), static_cast<uint32_t>(n));
    }

    qxtest::TempBoard board;
    std::shared_ptr<qxsim::nand::Chip> chip;
    int fd;
};

// Takes A by value, so the nested calls in the padding check can chain without named temporaries.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(MtdAccess, Cases) {
    // Blocks 40 to 42 programmed, then erased as one run.
    auto erase_40_to_42 = [](Flash& f) {
        for (uint32_t b : {40, 41, 42}) f.fill(b, 0x00);
        return NAND_Erase(f.fd, 40, 3);
    };
    // After blocks 40 to 42 are erased while 41 is bad or fails, 40 and 42 read as erased 0xff.
    // Block 41 still holds the 0x00 it was filled with and is the only bad block on the chip.
    auto only_41_kept_and_bad = [](Flash& f) {
        EXPECT_EQ(f.stored(40 * kBlock, kBlock), filled(kBlock, 0xff));
        EXPECT_EQ(f.stored(41 * kBlock, kBlock), filled(kBlock, 0x00));
        EXPECT_EQ(f.stored(42 * kBlock, kBlock), filled(kBlock, 0xff));
        EXPECT_EQ(f.chip->bad_blocks(), std::vector<uint32_t>{41});
    };
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> faults;
        // run does the work and returns the status that is compared with status. check, when set,
        // inspects the flash afterwards.
        std::function<QX_Status(Flash&)> run;
        QX_Status status;
        const char* log;  // expected in the output
        std::function<void(Flash&)> check;
    };
    // Offsets in the expected logs follow from the sizes: 31 * kBlock + 2 * kPage is 0x3e1000, the
    // bit flip at 0x3c0007 is byte 7 of block 30, off=3934208 is 30 * kBlock + kPage, and 0x29 is
    // block 41.
    const std::vector<Case> cases = {
        {"a short last page is padded with 0xFF",
         {},
         [](Flash& f) {
             // 100 bytes take one page, so the position moves on to the next page boundary, not
             // just 100 bytes on.
             QX_Status r = f.write(30 * kBlock, 100, 0x5a);
             EXPECT_EQ(f.pos(), 30 * kBlock + kPage);
             // A nonzero status from the first write is returned as is. Otherwise kPage + 100
             // bytes from the second page fill two pages.
             return r ? r : f.write(30 * kBlock + kPage, kPage + 100, 0x33);
         },
         QX_OK,
         "",
         [](Flash& f) {
             EXPECT_EQ(f.pos(), 30 * kBlock + 3 * kPage);
             // Four pages from the block start hold 100 bytes of 0x5a then 1948 of 0xff, 2148 of
             // 0x33 then 1948 of 0xff padding, and a fourth page that was never written.
             EXPECT_EQ(f.stored(30 * kBlock, 4 * kPage),
                       cat(cat(filled(100, 0x5a), filled(kPage - 100, 0xff)),
                           cat(cat(filled(kPage + 100, 0x33), filled(kPage - 100, 0xff)), filled(kPage, 0xff))));
         }},
        {"a write into a bad block leaves the flash unchanged",
         {{"bad", "31"}},
         [](Flash& f) { return f.write(31 * kBlock + 2 * kPage, kPage, 0x00); },
         QX_OU_NAND_BAD_BLOCK,
         "bad block at 0x3e1000 , can not write\n",
         [](Flash& f) { EXPECT_EQ(f.stored(31 * kBlock, kBlock), filled(kBlock, 0xff)); }},
        {"an erase passes over a bad block",
         {{"bad", "41"}},
         erase_40_to_42,
         QX_OK,
         "",
         only_41_kept_and_bad},
        {"an erase failure marks the block bad and erases the others",
         {{"erase_fail", "41"}},
         erase_40_to_42,
         QX_OU_ERR_NAND,
         "MTD erase failure, block bacame bad at 0x29 \n",
         only_41_kept_and_bad},
        {"a bit flip is caught by the read-back",
         {{"bitflip", "0x3c0007"}},
         [](Flash& f) { return f.write(30 * kBlock, kPage, 0x00); },
         QX_OU_ERR_NAND,
         "verify error at position 7, data is 0x1, should be 0x0\n",
         nullptr},
        {"data written over unerased data shows in the read-back",
         {},
         [](Flash& f) {
             // 0x0f is stored without an erase, so programming 0xf0 on top can only clear bits.
             // 0x0f & 0xf0 gives the 0x00 that the read-back reports at position 0.
             f.fill(30, 0x0f);
             return f.write(30 * kBlock, kPage, 0xf0);
         },
         QX_OU_ERR_NAND,
         "verify error at position 0, data is 0x0, should be 0xF0\n",
         nullptr},
        {"a program failure",
         {{"write_fail", "30"}},
         [](Flash& f) { return f.write(30 * kBlock + kPage, 10, 0x00); },
         QX_OU_ERR_NAND,
         "NAND_Write line 160: error, off=3934208\n",
         nullptr},
        {"a mark in the middle of a block marks that block",
         {},
         [](Flash& f) {
             // bad starts at 9, a value the query never gives, so each check proves the query
             // wrote it. Offset 33 * kBlock + 1234 lies inside block 33, so the whole block is
             // marked while block 34 stays good.
             uint8_t bad = 9;
             QX_Status r = NAND_MarkBad(f.fd, 33 * kBlock + 1234, kBlock);
             EXPECT_EQ(NAND_CheckBadBlock(f.fd, 33 * kBlock + kBlock - 1, &bad), QX_OK);
             EXPECT_EQ(bad, 1);
             EXPECT_EQ(NAND_CheckBadBlock(f.fd, 34 * kBlock, &bad), QX_OK);
             EXPECT_EQ(bad, 0);
             return r;
         },
         QX_OK,
         "",
         [](Flash& f) { EXPECT_EQ(f.chip->bad_blocks(), std::vector<uint32_t>{33}); }},
        {"a bad-block query past the end",
         {},
         [](Flash& f) {
             // bad keeps its 9, so the failing query past the end leaves its output untouched.
             uint8_t bad = 9;
             QX_Status r = NAND_CheckBadBlock(f.fd, 64ull * kBlock, &bad);
             EXPECT_EQ(bad, 9);
             return r;
         },
         QX_OU_ERR_NAND,
         "",
         nullptr},
        {"geometry of a device that is not there",
         {},
         [](Flash&) {
             QX_OU_NandInfo nand;
             // 77 is a marker: it survives the failed call, which shows that nothing is written
             // into nand when the device is absent.
             nand.chip = 77;
             QX_Status r = NAND_Get_Info(&nand, "/dev/mtd9");
             EXPECT_EQ(nand.chip, 77);
             return r;
         },
         QX_OU_ERR_SYSTEM,
         "",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh board for each case, so faults and bad marks from one case never reach the next.
        Flash f(c.faults);
        ASSERT_GE(f.fd, 0);
        qxtest::TempDir tmp("mtdout");
        QX_Status r = 0;
        std::string out;
        {
            // Output is captured only while run executes, and the text is taken before cap goes
            // out of scope.
            qxtest::FdCapture cap(tmp.file("out"));
            r = c.run(f);
            out = cap.text();
        }
        EXPECT_EQ(r, c.status);
        // An empty log is found in any output, so the cases that give "" do not check the output.
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
        if (c.check) c.check(f);
    }
}

// A table encoded here and written through the MTD routines reads back on the
// board side field by field, and the board's reading of geometry agrees.
TEST(MtdAccess, VersionTableRoundTrip) {
    qxtest::TempBoard b;
    QX_OU_VersionTable t;
    t.magic = QX_OU_VTABLE_MAGIC;
    t.status = QX_OU_VTABLE_UPGRADING;
    QX_OU_VersionRow row{};
    // Copies the terminating NUL too. The second row's name uses 16 characters with no NUL copied,
    // yet it still reads back whole.
    memcpy(row.name, "system", 7);
    // versionA packs major 3 in the high 32 bits and minor 2 in the low 32 bits, matching
    // vt_version(3, 2) on read-back. versionB is major 2 with minor 0xffffffff.
    row.versionA = 0x0000000300000002ull;
    row.startA = 28;
    row.blocksA = 12;
    row.versionB = 0x00000002ffffffffull;
    row.startB = 40;
    row.blocksB = 12;
    t.rows.assign(2, row);
    memcpy(t.rows[1].name, "sixteen_chars_ab", 16);
    // The table goes at QX_OU_VTABLE_OFFSET inside a block of 0xff, with the rest left like erased
    // flash. Encoding two rows yields 12 + 2 * 48 = 108 bytes.
    Bytes block(kBlock, 0xff);
    ASSERT_EQ(OU_encode_version_table(&t, block.data() + QX_OU_VTABLE_OFFSET, QX_OU_VTABLE_AREA_SIZE), 12u + 2 * 48);

    QX_OU_NandInfo nand;
    ASSERT_EQ(NAND_Get_Info(&nand, "/dev/mtd0"), QX_OK);
    EXPECT_EQ(nand.chipSize, 1u << 20);
    EXPECT_EQ(nand.eraseSize, kBlock);
    EXPECT_EQ(nand.pageSize, kPage);
    // nand.chip is an open device descriptor. The block is erased before the whole-block write,
    // and the descriptor is closed before the board-side reader looks at block 5.
    ASSERT_EQ(NAND_Erase(nand.chip, 5, 1), QX_OK);
    ASSERT_EQ(board::lseek(nand.chip, 5 * kBlock, SEEK_SET), 5 * kBlock);
    ASSERT_EQ(NAND_Write(nand.chip, block.data(), kBlock), QX_OK);
    board::close(nand.chip);

    qxsim::VtTable back;
    std::string why;
    ASSERT_TRUE(qxsim::vt_read(b.dir(), 5, &back, &why)) << why;
    EXPECT_EQ(back.status, qxsim::kVtUpgrading);
    ASSERT_EQ(back.rows.size(), 2u);
    EXPECT_EQ(back.rows[0].name, "system");
    EXPECT_EQ(back.rows[1].name, "sixteen_chars_ab");
    EXPECT_EQ(back.rows[1].versionA, qxsim::vt_version(3, 2));
    EXPECT_EQ(back.rows[1].firstA, 28u);
    EXPECT_EQ(back.rows[1].blocksA, 12u);
    EXPECT_EQ(back.rows[1].versionB, qxsim::vt_version(2, 0xffffffff));
    EXPECT_EQ(back.rows[1].firstB, 40u);
    EXPECT_EQ(back.rows[1].blocksB, 12u);

    // With the rows enlarged to 86, the encoder returns 0 instead of a length.
    t.rows.resize(86, row);
    EXPECT_EQ(OU_encode_version_table(&t, block.data(), QX_OU_VTABLE_AREA_SIZE), 0u);
}
