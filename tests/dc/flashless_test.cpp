// Drive data block on the simulated NAND: records decoded by the board tool's
// own decoder, bad and failing blocks, size limits, and the drive's variable
// block saved through the packet layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dc/disc/atapi.h"
#include "dc/disc/flashless.h"
#include "sim/devices/nand.h"
#include "sim/tools/lib/drive_board.h"
#include "sim/tools/lib/nand_board.h"
#include "support/capture.h"
#include "support/osal_fixture.h"

namespace {

// 128 KiB blocks: the partition starts at chip block 8 and has 32 blocks.
qxsim::BoardConf big_blocks() {
    qxsim::BoardConf c;
    // With 128 KiB blocks, the 1M bootloader covers 8 blocks and the 4M flashless_data partition
    // covers 4M / 128K = 32 blocks.
    c.set("mtdparts", "qx_nand:1M(bootloader),4M(flashless_data),-(data)");
    return c;
}
// 16 KiB blocks: the partition starts at chip block 64 and has 32 blocks.
qxsim::BoardConf small_blocks() {
    qxsim::BoardConf c;
    // 512-byte pages times 32 pages give 16384-byte blocks, so the 1M bootloader covers 64 blocks
    // and the 512K partition 32.
    c.set("nand_page_size", "512");
    c.set("nand_pages_per_block", "32");
    c.set("mtdparts", "qx_nand:1M(bootloader),512K(flashless_data),-(data)");
    return c;
}

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // Byte i is (i * 7 + 3) mod 256: i = 0 gives 3, i = 1 gives 10, i = 37 gives 262 - 256 = 6.
    // The values repeat every 256 bytes, so long buffers still differ from their neighbours.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// Owns the simulated board for one configuration, and calls flashless_nand_exit on destruction.
// Each case or scope that builds one therefore starts with the driver closed and leaves it closed,
// even when an ASSERT returns early.
class Flashless {
public:
    explicit Flashless(const qxsim::BoardConf& conf) : osal_(conf) {}
    ~Flashless() { flashless_nand_exit(); }
    const std::string& dir() const { return osal_.board().dir(); }
    std::string file(const std::string& rel) const { return osal_.board().file(rel); }
    void fault(const std::string& key, const std::string& value) const {
        std::string err;
        // An ASSERT here ends only this void helper, but it still marks the current test failed
        // when the tool rejects the fault.
        ASSERT_TRUE(qxsim::nand_fault(dir(), key, value, &err)) << err;
    }
    // The record at partition block BLOCK, or none.
    bool record(uint32_t block, uint32_t maxBlocks, qxsim::FlashlessRecord* r) const {
        std::vector<uint8_t> bytes;
        uint32_t es = 0;
        std::string err;
        // Rereads the whole partition on each call, so the answer reflects every write made up to
        // now; es is the erase size that splits it into blocks.
        EXPECT_TRUE(qxsim::flashless_read_partition(dir(), &bytes, &es, &err)) << err;
        // maxBlocks lets a record span several blocks, as image records do.
        return qxsim::flashless_decode(bytes.data(), bytes.size(), es, block, maxBlocks, r, &err);
    }
    bool erased(uint32_t block) const {
        std::vector<uint8_t> bytes;
        uint32_t es = 0;
        std::string err;
        EXPECT_TRUE(qxsim::flashless_read_partition(dir(), &bytes, &es, &err)) << err;
        // A block counts as erased only if every byte of it is 0xFF; block 19 with 131072-byte
        // blocks covers bytes 2490368 to 2621439.
        for (size_t i = static_cast<size_t>(block) * es; i < static_cast<size_t>(block + 1) * es; ++i)
            if (bytes[i] != 0xFF) return false;
        return true;
    }
    // Takes a chip block number, not a partition block, and answers false when the chip cannot be
    // opened.
    bool chip_bad(uint32_t chipBlock) const {
        std::string err;
        auto chip = qxsim::nand::Chip::open(dir(), &err);
        return chip && chip->bad(chipBlock);
    }

private:
    qxtest::OsalBoard osal_;
};

TEST(Flashless, VariableRecordInTheFirstTwoGoodBlocks) {
    struct Case {
        const char* name;
        const char* faultKey;
        const char* faultValue;
        std::vector<uint32_t> blocks;  // where the two copies go
        // Chip blocks are partition blocks plus 8, so partition block 0 is chip block 8.
        uint32_t tagged;               // chip block marked bad afterwards (0: none)
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"both good", nullptr, nullptr, {0, 1}, 0,
         {"Flashless: Variable data length 140\n", "Flashless: Flashless block starts 0x00000000\n",
          "Flashless: write succeeds block 0(written 131072)\n", "Flashless: write succeeds block 1(written 131072)\n"}},
        {"block 0 bad", "bad", "8", {1, 2}, 8,
         {"Flashless: bad block 0 ioctl 1\n", "Tag it as bad block 0\n", "Flashless: write succeeds block 1("}},
        {"query fails on block 0", "query_fail", "8", {1, 2}, 0,
         {"Flashless: bad block 0 ioctl -1\n", "Flashless: write succeeds block 1("}},
        {"erase fails on block 1", "erase_fail", "9", {0, 2}, 9,
         {"Flashless: erase block 1(off=0x00020000) ioctl fails -1\n", "Tag it as bad block 1\n"}},
        {"write fails on block 0", "write_fail", "8", {1, 2}, 8,
         {"Flashless: write block 0 fails(written -1, expected 131072)\n", "Tag it as bad block 0\n"}},
    };
    const auto data = pattern(100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flashless f(big_blocks());
        if (c.faultKey) f.fault(c.faultKey, c.faultValue);
        qxtest::FdCapture out(f.file("out.txt"));
        ASSERT_EQ(flashless_nand_init(), 0);
        EXPECT_EQ(flashless_write_var(data.data(), 100), 0);
        const std::string text = out.text();
        EXPECT_TRUE(qxtest::contains_in_order(text, c.messages)) << text;
        for (uint32_t b = 0; b < 4; ++b) {
            qxsim::FlashlessRecord r;
            // Only the two listed blocks may hold a record; every other block among 0 to 3 must
            // decode as none.
            const bool want = b == c.blocks[0] || b == c.blocks[1];
            ASSERT_EQ(f.record(b, 1, &r), want) << "block " << b;
            if (!want) continue;
            // Type 2 is the variable record; image records decode as type 1.
            EXPECT_EQ(r.type, 2u);
            EXPECT_EQ(r.eraseSize, 131072u);
            EXPECT_EQ(r.data, data);
            EXPECT_TRUE(r.restZero);
        }
        // Chip blocks 8, 9 and 10 are partition blocks 0, 1 and 2.
        for (uint32_t chipBlock : {8u, 9u, 10u}) EXPECT_EQ(f.chip_bad(chipBlock), chipBlock == c.tagged) << chipBlock;
    }
}

TEST(Flashless, StartMessagesAndNoPartition) {
    {
        Flashless f(big_blocks());
        qxtest::FdCapture out(f.file("out.txt"));
        ASSERT_EQ(flashless_nand_init(), 0);
        EXPECT_TRUE(qxtest::contains_in_order(
            out.text(), {"Flashless: NAND device /dev/mtd1\n", "Flashless info: block size 0x00020000, size 0x00400000, fd "}));
    }
    // Without an mtdparts setting no partition is found, so the number is -1, the device name
    // becomes /dev/mtd-1, init fails, and later writes return -1.
    Flashless f(qxsim::BoardConf{});
    qxtest::FdCapture out(f.file("out.txt"));
    EXPECT_EQ(flashless_nand_init(), -1);
    EXPECT_EQ(out.text(), "Flashless: NAND device /dev/mtd-1\nflashless_nand_init: can not open /dev/mtd-1\n");
    const auto data = pattern(100);
    EXPECT_EQ(flashless_write_var(data.data(), 100), -1);
    EXPECT_EQ(flashless_write_image(data.data(), 100), -1);
}

TEST(Flashless, RecordsThatDoNotFitAreRefused) {
    {
        Flashless f(big_blocks());
        ASSERT_EQ(flashless_nand_init(), 0);
        const auto data = pattern(2096128);
        // These refusals must leave the partition untouched: no variable record at block 0 and
        // block 16 still erased.
        EXPECT_EQ(flashless_write_var(data.data(), 16384), -1);
        EXPECT_EQ(flashless_write_var(data.data(), -1), -1);
        EXPECT_EQ(flashless_write_image(data.data(), 2096128), -1);
        qxsim::FlashlessRecord r;
        EXPECT_FALSE(f.record(0, 1, &r));
        EXPECT_TRUE(f.erased(16));
        // Image records start at partition block 16, and blocks 16 to 31 hold 16 * 131072 =
        // 2097152 bytes; 2096127 is the largest length accepted, one below the refused 2096128.
        EXPECT_EQ(flashless_write_image(data.data(), 2096127), 0);
        ASSERT_TRUE(f.record(16, 16, &r));
        EXPECT_EQ(r.type, 1u);
        EXPECT_EQ(r.data, std::vector<uint8_t>(data.begin(), data.begin() + 2096127));
        EXPECT_TRUE(r.restZero);
    }
    Flashless f(small_blocks());
    ASSERT_EQ(flashless_nand_init(), 0);
    const auto data = pattern(16380);
    EXPECT_EQ(flashless_write_var(data.data(), 16380), -1);  // 16420 bytes: more than a block
    EXPECT_TRUE(f.erased(0));
    // 16344 + 40 = 16384, exactly one small block.
    EXPECT_EQ(flashless_write_var(data.data(), 16344), 0);  // exactly one block
    qxsim::FlashlessRecord r;
    // Block 1 holds the second copy.
    ASSERT_TRUE(f.record(1, 1, &r));
    EXPECT_EQ(r.data.size(), 16344u);
    EXPECT_EQ(r.eraseSize, 16384u);
}

TEST(Flashless, ImageChunkOnABadBlock) {
    struct Case {
        int length;
        int answer;  // -1 when the bad chunk holds record bytes
    };
    for (const Case c : {Case{1000000, -1}, Case{100, 0}}) {
        SCOPED_TRACE(c.length);
        Flashless f(big_blocks());
        // Chip block 27 is partition block 27 - 8 = 19, and the image starts at partition block 16
        // (0x00200000 / 0x20000), so the bad block is chunk 3.
        f.fault("bad", "27");  // partition block 19: chunk 3
        ASSERT_EQ(flashless_nand_init(), 0);
        const auto data = pattern(static_cast<size_t>(c.length));
        qxtest::FdCapture out(f.file("out.txt"));
        // 1000000 bytes run past chunk 3, so the bad block loses record bytes and the write
        // reports -1; 100 bytes fit in chunk 0 and succeed.
        EXPECT_EQ(flashless_write_image(data.data(), c.length), c.answer);
        const std::string text = out.text();
        EXPECT_TRUE(f.erased(19));
        // In both cases the chunks after the bad block are still written, up to block 31.
        EXPECT_FALSE(f.erased(20));
        EXPECT_FALSE(f.erased(31));
        EXPECT_NE(text.find("Flashless: Image block starts 0x00200000\n"), std::string::npos);
        EXPECT_EQ(text.find("write succeeds block 19("), std::string::npos);
        EXPECT_NE(text.find("write succeeds block 31(written 131072)"), std::string::npos);
    }
}

TEST(Flashless, MtdNumberFromProcMtd) {
    struct Case {
        std::string text;
        int n;
    };
    const Case cases[] = {
        {"dev:    size   erasesize  name\nmtd0: 00100000 00020000 \"boot\"\nmtd12: 00400000 00020000 \"flashless_data\"\n", 12},
        {"mtd3: 00400000 00020000 \"other\"\n", -1},
        {"flashless_data without a number\n", -1},
        {"mtd99999999999: 1 2 \"flashless_data\"\n", -1},
        // Lines are read in pieces of 159 characters: the name past them is on a piece of its own.
        {"mtd4: " + std::string(160, ' ') + "\"flashless_data\"\n", -1},
        {"mtd5: \"flashless_data\"", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(flashless_mtd_number(c.text.data(), c.text.size()), c.n) << c.text;
}

TEST(Flashless, DriveVariableBlockIsSaved) {
    Flashless f(big_blocks());
    std::string err;
    // drive_make creates the drive node and drive_variable stages the 300 bytes for it to offer.
    ASSERT_TRUE(qxsim::drive_make(f.dir(), &err)) << err;
    const auto data = pattern(300);
    {
        FILE* v = std::fopen(f.file("var.bin").c_str(), "wb");
        ASSERT_NE(v, nullptr);
        std::fwrite(data.data(), 1, data.size(), v);
        std::fclose(v);
    }
    ASSERT_TRUE(qxsim::drive_variable(f.dir(), f.file("var.bin"), &err)) << err;
    ATAPI_Init();
    {
        qxtest::FdCapture out(f.file("out.txt"));
        uint8_t ev[8] = {0};
        EXPECT_EQ(ATAPI_GetEventStatus("/dev/scd0", ev), 0);
        // Bytes 6 and 7 of the event status, 0xF0 and 0x01, are what tell the check that a
        // variable block waits.
        EXPECT_EQ(ev[6], 0xF0);
        EXPECT_EQ(ev[7], 0x01);
        EXPECT_EQ(ATAPI_CheckFlashlessVariable("/dev/scd0"), 0);
        EXPECT_TRUE(qxtest::contains_in_order(
            out.text(), {"DC: check flashless variable(get event/st)\n", "DC: flashless variable is updated\n",
                         "DC: get updated flashless variable(len=300)\n", "Flashless: Variable data length 340\n"}));
    }
    qxsim::FlashlessRecord r;
    ASSERT_TRUE(f.record(1, 1, &r));
    EXPECT_EQ(r.data, data);
    // The fetch reads a full 16384-byte buffer even though the variable holds 300 bytes.
    EXPECT_NE(qxsim::drive_journal(f.dir()).find("f2 01 00 00 00 00 00 00 00 00 00 00 read 16384 -> 0"),
              std::string::npos);
    // Nothing waits now: nothing more is fetched.
    qxtest::FdCapture quiet(f.file("quiet.txt"));
    // The drive no longer signals a waiting block after one fetch, so the second check only polls.
    EXPECT_EQ(ATAPI_CheckFlashlessVariable("/dev/scd0"), 0);
    EXPECT_EQ(quiet.text(), "DC: check flashless variable(get event/st)\n");

    // A length past what the buffer holds is not written.
    std::vector<std::string> opts = {"variable_len=16381"};
    // variable_len=16381 makes the drive report a length one past the 16380 bytes the data limit
    // allows, so the check fails before anything reaches the flash.
    ASSERT_TRUE(qxsim::drive_insert(f.dir(), f.file("var.bin"), opts, &err)) << err;
    ASSERT_TRUE(qxsim::drive_variable(f.dir(), f.file("var.bin"), &err)) << err;
    qxtest::FdCapture out(f.file("out2.txt"));
    EXPECT_EQ(ATAPI_CheckFlashlessVariable("/dev/scd0"), -1);
    const std::string text = out.text();
    EXPECT_NE(text.find("DC: failed to save flashless variable(ret=-1)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Flashless: Variable data length"), std::string::npos) << text;
    ATAPI_Deinit();
    // After ATAPI_Deinit the node is gone, and 1 is the no-drive answer, as ATAPI_TestUnitReady
    // gives before a drive exists.
    EXPECT_EQ(ATAPI_CheckFlashlessVariable("/dev/scd0"), 1);  // closed: no drive
}

}  // namespace
