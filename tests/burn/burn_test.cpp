// The burn of a sub-image container into the simulated chip: which copies
// get written and with which versions, bad blocks and failing blocks, the
// refusals that must leave the chip untouched, and a failing sub-image.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/burn_fixture.h"
#include "support/capture.h"
#include "upgrade/uniImage.h"

using namespace qxtest;

namespace {

// Returns a reference into DESC, so callers can change the entry in place; with two entries of one
// name the first is returned, and a missing name throws rather than returning a dangling
// reference.
SubImageSpec& entry(UniImgSpec& desc, const std::string& name) {
    for (auto& e : desc.entries)
        if (e.name == name) return e;
    throw std::runtime_error("no entry " + name);
}

// Only the named entries of SPEC, in that order.
UniImgSpec only(UniImgSpec desc, const std::vector<std::string>& names) {
    // DESC is taken by value, so the lookups and the cleared copy never touch the caller's spec; a
    // name listed twice appears twice, and an unknown name throws.
    UniImgSpec out = desc;
    out.entries.clear();
    for (const auto& n : names) out.entries.push_back(entry(desc, n));
    return out;
}

// Removes kVtArea bytes from kVtOffset on, so comparisons of boot-loader code ignore the version
// table that every burn rewrites; the string is a copy, so the caller's bytes stay whole.
std::string without_table(std::string s) { return s.erase(qxsim::kVtOffset, qxsim::kVtArea); }

// Boot-loader copy COPY outside its version-table area.
std::string boot_code(const BurnBoard& b, uint32_t copy) { return without_table(b.read(copy, b.erase_size())); }

// The sample NAME at MAJOR.MINOR from block FIRST on.
::testing::AssertionResult holds(const BurnBoard& b, uint32_t first, const std::string& name, uint32_t major,
                                 uint32_t minor) {
    // Reads exactly as many bytes as the sample holds, as one run starting at block FIRST, so the
    // sample must sit in consecutive blocks; holds_in is for data split around skipped blocks.
    const std::string data = b.sample_bytes(name, major, minor);
    return same_bytes(b.read(first, data.size()), data);
}

// The sample NAME at MAJOR.MINOR, one erase block in each of BLOCKS.
::testing::AssertionResult holds_in(const BurnBoard& b, const std::vector<uint32_t>& blocks, const std::string& name,
                                    uint32_t major, uint32_t minor) {
    // With an erase size of 16384, a 43691-byte sample gives chunks i = 0, 1, 2 (2*16384 = 32768 <
    // 43691, 3*16384 = 49152 is not), the last of 43691 - 32768 = 10923 bytes; so BLOCKS needs
    // three entries.
    const std::string data = b.sample_bytes(name, major, minor);
    const uint32_t es = b.erase_size();
    // Empty sample data runs no iteration and succeeds.
    for (size_t i = 0; i * es < data.size(); ++i) {
        // Checked before blocks[i] is used, so a short BLOCKS list gives a failure instead of
        // reading past the vector.
        if (i >= blocks.size()) return ::testing::AssertionFailure() << "more data than blocks";
        const std::string part = data.substr(i * es, es);
        auto r = same_bytes(b.read(blocks[i], part.size()), part);
        // Keeps same_bytes' own message and adds which block differed.
        if (!r) return r << " in block " << blocks[i];
    }
    return ::testing::AssertionSuccess();
}

// Changes the version table in every boot-loader copy.
void edit_table(const BurnBoard& b, const std::function<void(qxsim::VtTable&)>& edit) {
    // Each copy's table is read, edited and written back on its own. An ASSERT in this void helper
    // returns only from the helper on a failed write, leaving later copies unedited while the
    // calling test goes on.
    for (uint32_t c = 0; c < qxsim::kBootCopies; ++c) {
        qxsim::VtTable t = b.table(c);
        edit(t);
        std::string err;
        ASSERT_TRUE(qxsim::vt_write(b.dir(), c, t, &err)) << err;
    }
}

// Throws when NAME has no row, like entry above; the reference lets the edit lambdas assign fields
// directly.
qxsim::VtRow& row_of(qxsim::VtTable& t, const std::string& name) {
    for (auto& r : t.rows)
        if (r.name == name) return r;
    throw std::runtime_error("no row " + name);
}

// Puts the sample NAME at MAJOR.MINOR into both copies of its row, as an
// earlier upgrade would have.
void fill_copies(const BurnBoard& b, const std::string& name, uint32_t major, uint32_t minor) {
    // Writes with poke straight into the chip at the first block of copy A and of copy B; the
    // version table is not touched here.
    const std::string data = b.sample_bytes(name, major, minor);
    const auto r = b.row(name);
    // FIRST is widened to 64 bits before multiplying by the erase size, so a large block number
    // cannot wrap in 32-bit arithmetic.
    for (uint32_t first : {r.firstA, r.firstB}) b.chip()->poke(uint64_t{first} * b.erase_size(), data.data(), data.size());
}

}  // namespace

TEST(Burn, SampleGoesToTheOtherCopiesAndTheTableFollows) {
    BurnBoard b;
    std::string log;
    // Version check off (1), so every entry of the 2.0 sample is burnt whatever the table says.
    ASSERT_EQ(b.burn(b.sample(2, 0), 1, &log), QX_OK) << log;

    // Every copy of the boot loader holds the new code and the same table.
    const qxsim::VtTable t = b.table();
    // The shared table status must show the upgrade, not just the rows.
    EXPECT_EQ(t.status, qxsim::kVtUpgraded);
    for (uint32_t c = 0; c < qxsim::kBootCopies; ++c) {
        // Every copy must hold the same boot-loader code, compared with the table area cut out of
        // both sides.
        EXPECT_TRUE(same_bytes(boot_code(b, c), without_table(b.sample_bytes("bootloader", 2, 0)))) << "copy " << c;
        EXPECT_EQ(b.table(c).rows.size(), t.rows.size());
        EXPECT_EQ(b.table(c).status, qxsim::kVtUpgraded);
    }
    // Single copies get the new version; with A = B the B copy is written.
    const auto sys = b.row("sysconf"), root = b.row("rootfs"), system = b.row("system");
    EXPECT_EQ(b.row("bootloader").versionA, V(2, 0));
    EXPECT_EQ(sys.versionA, V(2, 0));
    EXPECT_EQ(root.versionA, V(1, 0));
    EXPECT_EQ(root.versionB, V(2, 0));
    EXPECT_EQ(system.versionB, V(2, 0));
    // "sysconf" lands in the upper half of its blocks.
    EXPECT_TRUE(holds(b, sys.firstA + sys.blocksA / 2, "sysconf", 2, 0));
    EXPECT_EQ(b.read(sys.firstA, b.erase_size()), std::string(b.erase_size(), '\xff'));
    EXPECT_TRUE(holds(b, root.firstB, "rootfs", 2, 0));
    EXPECT_TRUE(holds(b, system.firstB, "system", 2, 0));
    EXPECT_EQ(b.read(root.firstA, b.erase_size()), std::string(b.erase_size(), '\xff'));  // the running copy
    // init is told before "rootfs" and "system", on the board only.
    const std::string signals = slurp(b.dir() + "/journal/signals");
    // Two kill lines in order, one per A/B sub-image.
    EXPECT_TRUE(contains_in_order(signals, {"kill 1 30 from ", "kill 1 30 from "})) << signals;
    // Finds the first kill, then the second after it, then requires no third: exactly two signals
    // were sent.
    EXPECT_EQ(signals.find("kill", signals.find("kill", signals.find("kill") + 1) + 1), std::string::npos);
    // The log order pins the sequence: boot-loader copies (copy 7 erased, copy 0 updated), then
    // sysconf erased and written, then rootfs at block 16 and system at block 26.
    EXPECT_TRUE(contains_in_order(log, {"upgrading bootloader, from block 0 (8 blks)\n",
                                        "\terasing bootloader copy 7...\n", "\tupdating bootloader copy 0 ...\n",
                                        "upgrading sysconf, from block 8 (4 blks)\n", "\terasing...\n",
                                        "\twriting...\n", "upgrading rootfs, from block 16 (4 blks)\n",
                                        "upgrading system, from block 26 (6 blks)\n"}));

    // The next package goes to the copies that are not in use now.
    ASSERT_EQ(b.burn(only(b.sample(3, 1), {"rootfs", "system"}), 0, &log), QX_OK) << log;
    // Copy B still holds 2.0, so 3.1 must go to copy A and leave B alone.
    EXPECT_EQ(b.row("rootfs").versionA, V(3, 1));
    EXPECT_EQ(b.row("rootfs").versionB, V(2, 0));
    EXPECT_TRUE(holds(b, root.firstA, "rootfs", 3, 1));
    EXPECT_TRUE(holds(b, root.firstB, "rootfs", 2, 0));
}

// A package file past 2 GiB (the container, then zeros up to 2 GiB + 4 KiB,
// a hole on disk) is burnt as a small one is, on the 32-bit board too.
TEST(Burn, PackageFilePast2GiB) {
    BurnBoard b;
    const std::string pkg = b.pack(b.sample(2, 0));
    // Grows the container to 2^31 + 4096 bytes; the added bytes read back as zeros, so the size
    // crosses the 2 GiB mark without real data on disk.
    ASSERT_EQ(truncate((pkg + "/ouimg.bin").c_str(), (off_t{1} << 31) + 4096), 0);
    QX_OU_SysInfo info;
    ASSERT_EQ(OU_get_sysinfo(&info), QX_OK);
    // Calls the package entry point directly with the board's own system info instead of going
    // through the fixture's burn.
    EXPECT_EQ(OU_burn_package(&info, pkg.c_str(), nullptr), QX_OK);
    EXPECT_TRUE(holds(b, b.row("system").firstB, "system", 2, 0));
    EXPECT_EQ(b.row("system").versionB, V(2, 0));
}

// Containers and boards the burn refuses: nothing on the chip changes, not
// even an erase.
TEST(Burn, RefusalsLeaveTheChipAsItWas) {
    // allow defaults to 1 and conf to an empty BoardConf, so most cases give only name, setup,
    // status and log.
    struct Case {
        const char* what;
        std::function<void(BurnBoard&, UniImgSpec&)> setup;
        QX_Status status;
        std::vector<std::string> log;
        uint8_t allow = 1;
        qxsim::BoardConf conf = {};
    };
    auto noop = [](BurnBoard&, UniImgSpec&) {};
    const std::vector<Case> cases = {
        {"another page size",
         [](BurnBoard&, UniImgSpec& s) { s.pageSize = 4096, s.pagesPerBlock = 4; },
         QX_OU_ERR_PLATFORM_MISMATCH,
         {"uni-image and platform mismatch\n",
          "\tuni-image info: pagesize=4096 blksize=16384 chipsize=1048576 cputype=0x44 drtype=2 ddrchannel=1\n",
          "\tsystem info: pagesize=2048 blksize=16384 chipsize=1048576 cputype=0x44 ddrtype=2 ddrchannel=1\n"}},
        {"another DDR type", [](BurnBoard&, UniImgSpec& s) { s.ddrType = 3; }, QX_OU_ERR_PLATFORM_MISMATCH,
         {"uni-image and platform mismatch\n", "drtype=3 ddrchannel=1\n"}},
        {"other DDR channels", [](BurnBoard&, UniImgSpec& s) { s.ddrChannels = 2; }, QX_OU_ERR_PLATFORM_MISMATCH,
         {"uni-image and platform mismatch\n", "drtype=2 ddrchannel=2\n"}},
        {"another chip size", [](BurnBoard&, UniImgSpec& s) { s.blocksPerChip = 128; }, QX_OU_ERR_PLATFORM_MISMATCH,
         {"uni-image and platform mismatch\n", "chipsize=2097152 "}},
        {"an entry without a row", [](BurnBoard&, UniImgSpec& s) { entry(s, "rootfs").first = 13; },
         QX_OU_ERR_SYSTEM,
         {"fail to find sub image in current version table: name-rootfs startblkind-13 numblks-4\n",
          "partition table differs between ou image and target platform\n"}},
        {"a name that differs within 16 bytes", [](BurnBoard&, UniImgSpec& s) { entry(s, "system").name = "systen"; },
         QX_OU_ERR_SYSTEM, {"fail to find sub image in current version table: name-systen"}},
        {"86 entries", [](BurnBoard&, UniImgSpec& s) { s.entryCount = 86; }, QX_OU_ERR_IMAGE_FORMAT,
         {"OU_open_uniImg: 86 sub images, at most 85 are allowed\n"}},
        {"an entry past the chip", [](BurnBoard&, UniImgSpec& s) { entry(s, "rootfs").first = 62; },
         QX_OU_ERR_IMAGE_FORMAT, {"OU_open_uniImg: sub image rootfs of 43691 bytes does not fit blocks 62+4"}},
        {"an entry larger than its blocks",
         [](BurnBoard& b, UniImgSpec& s) { entry(s, "rootfs").size = 4ull * b.erase_size() + 1; },
         QX_OU_ERR_IMAGE_FORMAT, {"sub image rootfs of 65537 bytes does not fit blocks 12+4"}},
        {"a boot loader larger than a block",
         [](BurnBoard& b, UniImgSpec& s) { entry(s, "bootloader").size = b.erase_size() + 1; },
         QX_OU_ERR_IMAGE_FORMAT, {"sub image bootloader of 16385 bytes does not fit blocks 0+8"}},
        {"no newer version without allow", [](BurnBoard& b, UniImgSpec& s) { s = b.sample(1, 0); },
         QX_OU_ERR_NO_UPDATE,
         {"OU_burn_uniImg: bootloader version 1.0 is not above 1.0 on flash, skipped\n",
          "OU_burn_uniImg: system version 1.0 is not above 1.0 on flash, skipped\n"},
         0},
        {"only empty sub-images",
         [](BurnBoard&, UniImgSpec& s) {
             // Every entry is emptied; the expected status is QX_OK, yet the chip must still be
             // unchanged.
             for (auto& e : s.entries) e.size = 0, e.dataFile.clear();
         },
         QX_OK, {"OU_burn_uniImg: rootfs is empty, nothing to write\n"}},
        {"bad blocks leave too little room", [](BurnBoard& b, UniImgSpec&) { b.fault("bad", "17,18"); },
         QX_OU_ERR_NO_SPACE, {"burn_subimg_generic: rootfs needs 3 blocks, blocks 16+4 have 2 good ones\n"}},
        {"more bad blocks than spare ones",
         [](BurnBoard& b, UniImgSpec& s) {
             // One bad block in rootfs' range with no spare blocks for it.
             b.fault("bad", "17");
             entry(s, "rootfs").spare = 0;
         },
         QX_OU_ERR_NAND, {"burn_subimg_generic: too many bad blocks\n"}},
        {"no whole-chip device", noop, QX_OU_ERR_SYSTEM,
         {"OU_burn_uniImg: burning needs the whole-chip device /dev/mtd_qx\n"}, 1, [] {
             // The lambda runs at once and yields a BoardConf with the whole-chip device turned
             // off.
             qxsim::BoardConf c;
             c.set("nand_whole_chip", "0");
             return c;
         }()},
        {"a boot-loader row that is not its partition's first eight blocks",
         [](BurnBoard& b, UniImgSpec& s) {
             // Table rows and container entry both say 4 blocks, so the two still agree; the
             // refusal comes from the row not covering eight blocks.
             edit_table(b, [](qxsim::VtTable& t) { row_of(t, "bootloader").blocksA = row_of(t, "bootloader").blocksB = 4; });
             entry(s, "bootloader").blocks = 4;
         },
         QX_OU_ERR_SYSTEM,
         {"version table row bootloader (A 0+4, B 0+4): it does not name the first eight blocks of the boot-loader "
          "partition\n",
          "partition table differs between ou image and target platform\n"}},
        {"copies that overlap",
         [](BurnBoard& b, UniImgSpec&) { edit_table(b, [](qxsim::VtTable& t) { row_of(t, "rootfs").firstB = 14; }); },
         QX_OU_ERR_SYSTEM, {"version table row rootfs (A 12+4, B 14+4): its copies overlap\n"}},
        {"a copy on the boot loader",
         [](BurnBoard& b, UniImgSpec&) { edit_table(b, [](qxsim::VtTable& t) { row_of(t, "system").firstB = 4; }); },
         QX_OU_ERR_SYSTEM, {"version table row system (A 20+6, B 4+6): a copy lies on the boot loader's copies\n"}},
        {"two entries for the same blocks",
         [](BurnBoard&, UniImgSpec& s) { s.entries.push_back(entry(s, "rootfs")); },
         QX_OU_ERR_IMAGE_FORMAT,
         {"OU_open_uniImg: sub images rootfs (blocks 12+4) and rootfs (blocks 12+4) name the same blocks\n"}},
        {"an entry whose blocks overlap another's",
         [](BurnBoard&, UniImgSpec& s) {
             // A copy of system (6 blocks) moved to block 14 spans blocks 14 to 19 and overlaps
             // rootfs at 12+4.
             SubImageSpec extra = entry(s, "system");
             extra.name = "extra";
             extra.first = 14;
             s.entries.push_back(extra);
         },
         QX_OU_ERR_IMAGE_FORMAT, {"name the same blocks\n"}},
        {"a copy past the chip",
         [](BurnBoard& b, UniImgSpec&) { edit_table(b, [](qxsim::VtTable& t) { row_of(t, "system").firstB = 60; }); },
         QX_OU_ERR_SYSTEM, {"version table row system (A 20+6, B 60+6): a copy lies outside the chip\n"}},
    };
    // Each case gets a fresh board built with its own conf and a fresh 2.0 sample before its setup
    // runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BurnBoard b(c.conf);
        UniImgSpec desc = b.sample(2, 0);
        c.setup(b, desc);
        // The snapshot is taken after setup, so faults and table edits made by setup belong to the
        // expected state and only the burn is judged.
        const ChipState before = b.state();
        std::string log;
        EXPECT_EQ(b.burn(desc, c.allow, &log), c.status) << log;
        EXPECT_TRUE(contains_in_order(log, c.log));
        EXPECT_TRUE(b.state() == before);
        // An empty journal means no signal was sent to init on a refused burn.
        EXPECT_EQ(slurp(b.dir() + "/journal/signals"), "");
    }
}

// Bad blocks and blocks that fail are stepped over inside the range.
TEST(Burn, BadAndFailingBlocksShiftTheData) {
    struct Case {
        const char* what;
        const char* key;
        const char* value;
    };
    // Each case makes block 17, the second block of rootfs' copy B (16+4), unusable in a different
    // way.
    const Case cases[] = {
        {"marked bad before", "bad", "17"},
        {"write fails", "write_fail", "17"},
        {"erase fails", "erase_fail", "17"},
        {"read-back differs", "bitflip", "0x44010"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BurnBoard b;
        b.fault(c.key, c.value);
        std::string log;
        // Only rootfs is burnt, version check on; rootfs' B copy is the one written, as the row
        // check at the end shows.
        ASSERT_EQ(b.burn(only(b.sample(2, 0), {"rootfs"}), 0, &log), QX_OK) << log;
        // Three blocks of data skip block 17 and end up in 16, 18 and 19, still inside the 4-block
        // range.
        EXPECT_TRUE(holds_in(b, {16, 18, 19}, "rootfs", 2, 0));
        EXPECT_TRUE(b.chip()->bad(17));
        // Whatever the fault, block 17 and only block 17 ends up marked bad.
        EXPECT_EQ(b.chip()->bad_blocks(), std::vector<uint32_t>{17});
        EXPECT_EQ(b.row("rootfs").versionB, V(2, 0));
    }
}

// A sub-image that fails keeps its row's version, ends the burn, and never
// writes past its own blocks.
TEST(Burn, FailingSubImageKeepsTheOldVersion) {
    struct Case {
        const char* what;
        const char* writeFail;
        uint32_t spare;
        std::vector<uint32_t> bad;
    };
    // First case: two failing blocks against one spare. Second: three spares, but with 17 and 18
    // failing only 16 and 19 remain of the four blocks while the data needs three.
    const Case cases[] = {
        {"more failures than spare blocks", "16,17", 1, {16, 17}},
        {"the range ends first", "17,18", 3, {17, 18}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BurnBoard b;
        // Both system copies get known 1.0 bytes, so a write past rootfs' range would show in the
        // neighbour check.
        fill_copies(b, "system", 1, 0);
        // Blocks 20 to 31 cover system's A copy (20+6) and B copy (26+6), just past rootfs' copy B
        // (16+4).
        const std::string neighbour = b.read(20, 12 * b.erase_size());  // both copies of "system"
        b.fault("write_fail", c.writeFail);
        UniImgSpec desc = b.sample(2, 0);
        entry(desc, "rootfs").spare = c.spare;
        std::string log;
        // rootfs fails after bootloader and sysconf were written, so the burn ends with a NAND
        // error.
        EXPECT_EQ(b.burn(desc, 0, &log), QX_OU_ERR_NAND);
        EXPECT_TRUE(contains_in_order(log, {"upgrading rootfs, from block 16 (4 blks)\n",
                                            "burn_subimg_generic: too many bad blocks\n",
                                            "OU_burn_uniImg: upgrading rootfs failed (0x8100020B), copy B keeps its "
                                            "version\n"}));
        // No later sub-image is attempted once one has failed.
        EXPECT_EQ(log.find("upgrading system"), std::string::npos);
        EXPECT_EQ(b.chip()->bad_blocks(), c.bad);
        EXPECT_TRUE(same_bytes(b.read(20, neighbour.size()), neighbour));
        // What was written before stays recorded; the rest keeps its versions.
        const qxsim::VtTable t = b.table();
        EXPECT_EQ(t.status, qxsim::kVtUpgraded);
        EXPECT_EQ(b.row("bootloader").versionA, V(2, 0));
        EXPECT_EQ(b.row("sysconf").versionA, V(2, 0));
        // rootfs keeps 1.0 in copy B even though its blocks were partly written.
        EXPECT_EQ(b.row("rootfs").versionB, V(1, 0));
        EXPECT_EQ(b.row("system").versionB, V(1, 0));
    }
}

// Skipped and empty entries are read past, so the next entry gets its own
// bytes; an empty entry erases nothing.
TEST(Burn, SkippedEntriesKeepTheStreamInPlace) {
    BurnBoard b;
    // rootfs gets 1.0 data in both copies, so the empty entry can be shown not to have erased it.
    fill_copies(b, "rootfs", 1, 0);
    const std::string boot = b.read(0, 8 * b.erase_size());
    // Bootloader and sysconf at 1.0 are not above what is on the chip, so with the check on they
    // are skipped, yet their bytes still have to be read past.
    UniImgSpec desc = only(b.sample(1, 0), {"bootloader", "sysconf"});
    UniImgSpec newer = b.sample(2, 0);
    desc.entries.push_back(entry(newer, "rootfs"));
    // rootfs becomes an empty entry with no data file, between skipped entries and system.
    desc.entries.back().size = 0;
    desc.entries.back().dataFile.clear();
    desc.entries.push_back(entry(newer, "system"));
    std::string log;
    ASSERT_EQ(b.burn(desc, 0, &log), QX_OK) << log;
    // system at 2.0 landing intact shows the stream position was kept across the skipped and empty
    // entries.
    EXPECT_TRUE(holds(b, b.row("system").firstB, "system", 2, 0));
    EXPECT_EQ(b.row("system").versionB, V(2, 0));
    EXPECT_EQ(b.row("rootfs").versionB, V(1, 0));
    EXPECT_TRUE(holds(b, b.row("rootfs").firstB, "rootfs", 1, 0));
    // Only the first block is compared, without its table area; the skipped boot loader's code
    // must be unchanged there.
    EXPECT_EQ(without_table(b.read(0, b.erase_size())), without_table(boot.substr(0, b.erase_size())));
    EXPECT_EQ(b.row("bootloader").versionA, V(1, 0));
}

// A boot-loader copy that cannot be written is set aside: the burn that
// meets it stops before any other copy is erased, the next one passes it by.
TEST(Burn, WornBootLoaderCopyIsSetAside) {
    BurnBoard b;
    fill_copies(b, "rootfs", 1, 0);
    const std::string before = b.read(0, 8 * b.erase_size());
    // Block 3 is boot-loader copy 3; writing to it fails.
    b.fault("write_fail", "3");
    const UniImgSpec desc = b.sample(2, 0);
    std::string log;
    EXPECT_EQ(b.burn(desc, 0, &log), QX_OU_ERR_NAND);
    // The failed copy stops the boot-loader update, and the version table is not marked, so
    // nothing else is burnt.
    EXPECT_TRUE(contains_in_order(log, {"bootloader copy 3 failed (0x8100020B), no further copy is written\n",
                                        "OU_burn_uniImg: fail to mark the version table, nothing burnt\n"}));
    EXPECT_EQ(b.chip()->bad_blocks(), std::vector<uint32_t>{3});
    // Copies 0 to 2 keep their old bytes.
    EXPECT_TRUE(same_bytes(b.read(0, 3 * b.erase_size()), before.substr(0, 3 * b.erase_size())));
    // rootfs' copy B still holds its 1.0 data, so no sub-image after the boot loader was touched.
    EXPECT_TRUE(holds(b, b.row("rootfs").firstB, "rootfs", 1, 0));

    // Same container again, with block 3 now marked bad from the first attempt.
    ASSERT_EQ(b.burn(desc, 0, &log), QX_OK) << log;
    // Copy 3 is left out: it stays bad and is passed by, while all seven others get the 2.0 code.
    for (uint32_t c : {0, 1, 2, 4, 5, 6, 7})
        EXPECT_TRUE(same_bytes(boot_code(b, c), without_table(b.sample_bytes("bootloader", 2, 0)))) << "copy " << c;
    EXPECT_EQ(b.row("bootloader").versionA, V(2, 0));
}

// A package damaged inside its compressed stream, in its gzip trailer, or cut
// short is found before the first erase: the chip stays byte for byte as it was.
TEST(Burn, DamagedPackageLeavesTheChipAsItWas) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"a byte of the trailer's CRC", [](std::string& s) { s[s.size() - 8] ^= 0x5a; }},
        {"the trailer's length", [](std::string& s) { s[s.size() - 1] ^= 0x01; }},
        {"a byte in the middle", [](std::string& s) { s[s.size() / 2] ^= 0x20; }},
        {"the last 100 bytes cut", [](std::string& s) { s.resize(s.size() - 100); }},
        {"the gzip trailer cut", [](std::string& s) { s.resize(s.size() - 8); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BurnBoard b;
        const std::string pkg = b.pack(b.sample(2, 0));
        std::string bytes = slurp(pkg + "/ouimg.bin");
        c.damage(bytes);
        // The damaged bytes replace the package file whole; trunc makes the shorter cases really
        // shorter on disk.
        std::ofstream(pkg + "/ouimg.bin", std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                                   static_cast<std::streamsize>(bytes.size()));
        const ChipState before = b.state();
        std::string log;
        // The check is off (1), so refusal can come only from the damage, not from the versions.
        EXPECT_NE(b.burn_package(pkg, 1, &log), QX_OK) << log;
        EXPECT_TRUE(b.state() == before) << log;
        // Besides the chip being unchanged, no signal reached init.
        EXPECT_EQ(slurp(b.dir() + "/journal/signals"), "");
    }
}
