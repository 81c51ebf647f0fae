// NAND system information: the "mtdparts=" grammar, the partition layout,
// the chip geometry and the search for a good boot-loader copy, read from a
// simulated board.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/tools/lib/nand_board.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "upgrade/getsysinfo.h"

namespace {

// Marks an offset or size that the parser leaves for OU_resolve_partitions: no "@offset" was
// given, or "-" asked for the rest of the chip.
constexpr uint32_t U = QX_OU_PART_UNSET;
constexpr uint32_t MiB = 1u << 20;

// A partition reduced to name, offset and size, with == so that whole lists compare in one EXPECT.
struct PartRow {
    std::string name;
    uint32_t offset;
    uint32_t size;
    bool operator==(const PartRow&) const = default;
};

// Drops the other fields of QX_OU_Partition, such as descriptor, so that tests compare layout
// only.
std::vector<PartRow> rows_of(const std::vector<QX_OU_Partition>& parts) {
    std::vector<PartRow> out;
    for (const auto& p : parts) out.push_back({p.name, p.offset, p.size});
    return out;
}

// gtest finds this through argument-dependent lookup and prints rows as name@offset+size in
// failure messages.
void PrintTo(const PartRow& r, std::ostream* os) { *os << r.name << "@" << r.offset << "+" << r.size; }

size_t open_descriptors() {
    size_t n = 0;
    // The iterator holds a descriptor of its own while counting, but it does so on every call, so
    // before and after counts stay comparable.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// What a call printed on standard output and standard error.
struct Printed {
    std::string out, err;
};

Printed printed(const std::function<void()>& call) {
    qxtest::TempDir tmp("printed");
    // Captures descriptors 1 and 2 into files, so output from C-level writes is caught as well.
    qxtest::FdCapture out(tmp.file("out"), 1), err(tmp.file("err"), 2);
    call();
    return {out.text(), err.text()};
}

qxsim::BoardConf conf_of(std::initializer_list<std::pair<const char*, const char*>> kv) {
    qxsim::BoardConf c;
    for (const auto& [k, v] : kv) c.set(k, v);
    return c;
}

}  // namespace

// The partition list of the kernel command line, as written.
TEST(Mtdparts, Grammar) {
    struct Case {
        const char* cmdline;
        QX_Status status;
        std::vector<PartRow> rows;
        const char* log;  // expected in the output
    };
    // "-" fills the rest and must come last; sizes below 4096 are refused (4095 prints as fff).
    // Numbers follow C notation: "010K" is 8 × 1024 = 8192 and "@010" is offset 8. Unnamed parts
    // get Partition_NNN by index. The "ro" and "lk" flags are skipped, while other text after a
    // name ends the list. Only the first mtdparts= word and its first device count. 3G fits in 32
    // bits as 0xc0000000; 4G and up do not. A trailing comma reads as size 0. "mtdparts=" must
    // start a space-separated word and carry an "id:".
    const std::vector<Case> cases = {
        {"console=ttyS0 mtdparts=qx:1M(boot),-(rest)", QX_OK, {{"boot", U, MiB}, {"rest", U, U}}, ""},
        {"mtdparts=qx:-(rest),1M(x)", QX_OU_ERR_SYSTEM, {}, "no partitions allowed after a fill-up partition\n"},
        {"mtdparts=qx:4095(a)", QX_OU_ERR_SYSTEM, {}, "partition size too small (fff)\n"},
        {"mtdparts=qx:4K(a)", QX_OK, {{"a", U, 4096}}, ""},
        {"mtdparts=qx:1M(boot", QX_OU_ERR_SYSTEM, {}, "no closing ) found in partition name\n"},
        {"mtdparts=qx:1M,2M(b)", QX_OK, {{"Partition_000", U, MiB}, {"b", U, 2 * MiB}}, ""},
        {"mtdparts=qx:1M@2M(a),1M(b)", QX_OK, {{"a", 2 * MiB, MiB}, {"b", U, MiB}}, ""},
        {"mtdparts=qx:010K(a),0x20000@010(h)", QX_OK, {{"a", U, 8192}, {"h", 8, 0x20000}}, ""},
        {"mtdparts=qx:010", QX_OU_ERR_SYSTEM, {}, "partition size too small (8)\n"},
        {"mtdparts=qx:1m(a)rolk,8k@0(b)ro", QX_OK, {{"a", U, MiB}, {"b", 0, 8192}}, ""},
        {"mtdparts=qx:1M(a) mtdparts=other:2M(b)", QX_OK, {{"a", U, MiB}}, ""},
        {"mtdparts=a:1M(x);b:2M(y)", QX_OK, {{"x", U, MiB}}, ""},
        {"mtdparts=qx:1M(x)ab,2M(y)", QX_OK, {{"x", U, MiB}}, ""},
        {"mtdparts=qx:3G,3G", QX_OK, {{"Partition_000", U, 0xc0000000u}, {"Partition_001", U, 0xc0000000u}}, ""},
        {"mtdparts=qx:4G(a)", QX_OU_ERR_SYSTEM, {}, "number too large"},
        {"mtdparts=qx:5G(a)", QX_OU_ERR_SYSTEM, {}, "number too large"},
        {"mtdparts=qx:4294967296(a)", QX_OU_ERR_SYSTEM, {}, "number too large"},
        {"mtdparts=qx:1M(a),", QX_OU_ERR_SYSTEM, {}, "partition size too small (0)\n"},
        {"root=/dev/mtdblock2 rootfstype=yaffs2", QX_OU_ERR_SYSTEM, {}, ""},
        {"mtdparts=1M(x) other:2M(y)", QX_OU_ERR_SYSTEM, {}, ""},
        {"console=ttyS0\tmtdparts=qx:1M(x)", QX_OU_ERR_SYSTEM, {}, ""},
        {"xmtdparts=qx:1M(x)", QX_OU_ERR_SYSTEM, {}, ""},
    };
    for (const auto& c : cases) {
        std::vector<QX_OU_Partition> parts;
        QX_Status r = 0;
        Printed p = printed([&] { r = OU_get_partitions(c.cmdline, static_cast<int>(strlen(c.cmdline)), &parts); });
        EXPECT_EQ(r, c.status) << c.cmdline;
        EXPECT_EQ(rows_of(parts), c.rows) << c.cmdline;
        // find("") always succeeds, so cases with an empty log check nothing about the output.
        EXPECT_NE(p.out.find(c.log), std::string::npos) << c.cmdline << " printed " << p.out;
    }
}

// Offsets and sizes resolved against the chip, in 64 bits.
TEST(Mtdparts, Layout) {
    struct Case {
        const char* list;
        uint64_t chip;  // without the whole-chip device: the last partition's size
        int wholeChip;
        QX_Status status;
        std::vector<PartRow> rows;
        uint64_t chipOut;
        const char* log;
    };
    // "1M(boot),-(rest)" on 64 MiB puts boot at 0 and rest at 1 MiB with 63 MiB. Without the
    // whole-chip device the chip argument is the last partition's size, so 63 MiB in yields 1 + 63
    // = 64 MiB out. In "1M@2M(a),1M(b)" b follows a at 3 MiB. "3G,3G" adds up to 6 GiB, more than
    // 0xf0000000.
    const std::vector<Case> cases = {
        {"1M(boot),-(rest)", 64 * MiB, 1, QX_OK, {{"boot", 0, MiB}, {"rest", MiB, 63 * MiB}}, 64 * MiB, ""},
        {"1M(boot),-(rest)", 63 * MiB, 0, QX_OK, {{"boot", 0, MiB}, {"rest", MiB, 63 * MiB}}, 64 * MiB, ""},
        {"1M@2M(a),1M(b)", 8 * MiB, 1, QX_OK, {{"a", 2 * MiB, MiB}, {"b", 3 * MiB, MiB}}, 8 * MiB, ""},
        {"1M(a),-(b)", MiB, 1, QX_OU_ERR_SYSTEM, {}, 0, "OU_get_NAND_Info,354: partitioning exceeds flash size\n"},
        {"4M(a),4M(b),1M(c)", 8 * MiB, 1, QX_OU_ERR_SYSTEM, {}, 0,
         "OU_get_NAND_Info,362: partitioning exceeds flash size\n"},
        // 32-bit sums would wrap to 2 GiB here and let this through.
        {"3G,3G", 0xf0000000u, 1, QX_OU_ERR_SYSTEM, {}, 0, "OU_get_NAND_Info,362: partitioning exceeds flash size\n"},
        {"1M@4M(a),1M@0(b)", MiB, 0, QX_OU_ERR_SYSTEM, {}, 0, "362"},
    };
    for (const auto& c : cases) {
        std::vector<QX_OU_Partition> parts;
        // parse_mtdparts returns 0 on success; the layout step works on the rows it produces.
        ASSERT_EQ(parse_mtdparts(c.list, static_cast<int>(strlen(c.list)), &parts), 0) << c.list;
        // chip is both input and output: the resolver replaces it with the chip size it works out.
        uint64_t chip = c.chip;
        QX_Status r = 0;
        Printed p = printed([&] { r = OU_resolve_partitions(&parts, &chip, c.wholeChip); });
        EXPECT_EQ(r, c.status) << c.list;
        EXPECT_NE(p.out.find(c.log), std::string::npos) << c.list << " printed " << p.out;
        // On failure neither rows nor chip are checked.
        if (r != QX_OK) continue;
        EXPECT_EQ(rows_of(parts), c.rows) << c.list;
        EXPECT_EQ(chip, c.chipOut) << c.list;
    }
}

// The geometry of a 64 MiB chip, with the whole-chip device and without it
// (then the last partition's device stands in and no chip-relative writes
// may go through it).
TEST(SysInfo, Geometry) {
    for (int whole : {1, 0}) {
        SCOPED_TRACE(whole ? "with /dev/mtd_qx" : "without /dev/mtd_qx");
        // 0x4000000 is 64 MiB; "nand_whole_chip" decides whether the board offers the whole-chip
        // device.
        qxtest::TempBoard b(conf_of({{"nand_chip_size", "0x4000000"},
                                     {"mtdparts", "qx:1M(bootloader),-(rest)"},
                                     {"nand_whole_chip", whole ? "1" : "0"}}));
        // Counted before info exists; after info leaves its scope the count must be back to this
        // value, so everything OU_get_sysinfo opened is released with info.
        size_t before = open_descriptors();
        {
            QX_OU_SysInfo info;
            QX_Status r = 0;
            Printed p = printed([&] { r = OU_get_sysinfo(&info); });
            ASSERT_EQ(r, QX_OK) << p.out << p.err;
            EXPECT_EQ(info.nand.wholeChip, whole);
            EXPECT_EQ(info.nand.chipSize, 64ull * MiB);
            EXPECT_EQ(info.nand.eraseSize, 128u * 1024);
            EXPECT_EQ(info.nand.pageSize, 2048u);
            EXPECT_EQ(rows_of(info.nand.rows), (std::vector<PartRow>{{"bootloader", 0, MiB}, {"rest", MiB, 63 * MiB}}));
            EXPECT_GE(info.nand.chip, 0);
            for (const auto& row : info.nand.rows) EXPECT_GE(row.descriptor, 0);
            EXPECT_EQ(info.ddrType, 2);
            EXPECT_EQ(info.ddrChannels, 1);
            EXPECT_EQ(info.cpuType, 0x44);
            ASSERT_TRUE(info.table);
            ASSERT_EQ(info.table->rows.size(), 1u);
            EXPECT_TRUE(OU_version_row_is(&info.table->rows[0], "bootloader"));
            EXPECT_EQ(info.table->status, QX_OU_VTABLE_UPGRADED);
            EXPECT_EQ(p.out,
                      "\tCurrent system NAND chip info:\n\t\tpagesize=2048, erasesize=131072, chipsize=67108864L\n"
                      "\tCurrent system partition table:\n"
                      "\t\tPart 0: name <bootloader>, offset 0x00000000, size 0x00100000\n"
                      "\t\tPart 1: name <rest>, offset 0x00100000, size 0x03f00000\n"
                      "bootloader read out from 0th copy\n");
            int chip = info.nand.chip;
            EXPECT_EQ(OU_get_sysinfo(&info), QX_OK);  // read once per start
            EXPECT_EQ(info.nand.chip, chip);
        }
        EXPECT_EQ(open_descriptors(), before);
    }
}

// A start that fails leaves nothing open and nothing read.
TEST(SysInfo, FailuresCloseWhatTheyOpened) {
    struct Case {
        const char* what;
        const char* cmdline;  // written to /proc/cmdline
        const char* removeNode;
        QX_Status status;
        const char* log;
    };
    // "a device of another size" declares sysconf as 1 MiB while the board's /dev/mtd1 is 0x80000
    // (512 KiB); "no bootloader partition" names its first part "boot", not "bootloader".
    const std::vector<Case> cases = {
        {"no mtdparts", "console=ttyS0,115200 root=/dev/mtdblock2\n", nullptr, QX_OU_ERR_SYSTEM, ""},
        {"more than the chip", "mtdparts=qx_nand:1M(bootloader),8M(big)\n", nullptr, QX_OU_ERR_SYSTEM,
         "OU_get_NAND_Info,362: partitioning exceeds flash size\n"},
        {"a device of another size", "mtdparts=qx_nand:1M(bootloader),1M(sysconf)\n", nullptr, QX_OU_ERR_NAND,
         "OU_get_NAND_Info: /dev/mtd1 (size 0x00080000) does not match partition <sysconf> (size 0x00100000)\n"},
        {"a device missing", nullptr, "dev/mtd3", QX_OU_ERR_NAND, "OU_get_NAND_Info: Fail to open /dev/mtd3\n"},
        {"no bootloader partition", "mtdparts=qx_nand:1M(boot),512K(sysconf)\n", nullptr,
         QX_OU_ERR_NO_BOOTLOADER_PART, ""},
    };
    for (const auto& c : cases) {
        qxtest::TempBoard b;
        // Without a cmdline the board keeps its default command line; removeNode deletes one
        // device node instead.
        if (c.cmdline) std::ofstream(b.file("proc/cmdline"), std::ios::trunc) << c.cmdline;
        if (c.removeNode) std::filesystem::remove(b.file(c.removeNode));
        size_t before = open_descriptors();
        QX_OU_SysInfo info;
        QX_Status r = 0;
        Printed p = printed([&] { r = OU_get_sysinfo(&info); });
        EXPECT_EQ(r, c.status) << c.what;
        EXPECT_NE(p.out.find(c.log), std::string::npos) << c.what << " printed " << p.out;
        // After any failure info must show no chip descriptor (-1) and no rows.
        EXPECT_EQ(info.nand.chip, -1) << c.what;
        EXPECT_TRUE(info.nand.rows.empty()) << c.what;
        EXPECT_EQ(open_descriptors(), before) << c.what;
    }
}

// Which boot-loader copy the version table is taken from.
TEST(SysInfo, BootLoaderCopy) {
    using qxsim::VtRow;
    using qxsim::VtTable;
    // Builds a version table whose count field may exceed the rows stored: at most 85 rows are
    // written, so count 86 claims one more than exists. Row 0 is named firstName and the rest
    // "rowN". Every field holds a distinct byte pattern, so a shifted or swapped read shows.
    auto table = [](uint32_t magic, uint32_t count, const char* firstName) {
        VtTable t;
        t.magic = magic;
        t.count = count;
        for (uint32_t i = 0; i < std::min<uint32_t>(count, 85); ++i)
            t.rows.push_back({i ? "row" + std::to_string(i) : firstName, qxsim::vt_version(7, 0xfffffffe),
                              0x01020304u + i, 0x0a0b0c0du, qxsim::vt_version(0x11223344, 0x55667788), 40 + i, 12});
        return t;
    };
    // Injects a fault into the simulated NAND, such as bad blocks or failing reads, given by block
    // numbers.
    auto fault = [](const std::string& dir, const char* key, const char* value) {
        std::string err;
        ASSERT_TRUE(qxsim::nand_fault(dir, key, value, &err)) << err;
    };
    // Writes table T into bootloader copy COPY on the board.
    auto put = [](const std::string& dir, uint32_t copy, const VtTable& t) {
        std::string err;
        ASSERT_TRUE(qxsim::vt_write(dir, copy, t, &err)) << err;
    };
    // 512-byte pages × 32 = 16 KiB erase blocks; the next config has 512 × 16 = 8 KiB, which is
    // too small for the table.
    qxsim::BoardConf smallBlocks = conf_of({{"nand_page_size", "512"}, {"nand_pages_per_block", "32"}});
    qxsim::BoardConf eightK = conf_of({{"nand_page_size", "512"}, {"nand_pages_per_block", "16"}});
    struct Case {
        const char* what;
        qxsim::BoardConf conf;
        std::function<void(const std::string&)> setup;
        QX_Status status;
        const char* out;  // standard output
        const char* err;  // expected on standard error
        const char* firstRow;
        size_t rows;
        bool split = false;  // the copies with a table disagree
    };
    // Copies 0 to 7 are tried in order. With 128 KiB blocks the 256 KiB loader0 takes blocks 0 and
    // 1, so the read fault on block 2 hits copy 0 of bootloader and copy 1 is used. In "one copy
    // disagrees", copy 0 holds 2 rows while seven copies hold the 4-row default, so copy 1 wins.
    // In "four copies against four" the tie goes to copy 0.
    const std::vector<Case> cases = {
        {"copy 0 bad, copy 1 wrong magic, copy 2 good",
         {},
         [&](const std::string& d) {
             fault(d, "bad", "0");
             put(d, 1, table(0x12345678, 2, "wrong"));
             for (uint32_t c = 2; c < 8; ++c) put(d, c, table(QX_OU_VTABLE_MAGIC, 2, "marker"));
         },
         QX_OK,
         "bad block at block 0\nbootloader read out from 2th copy\n",
         "bootloader 1th copy has wrong magic number\n",
         "marker",
         2},
        {"a read error moves on to the next copy",
         conf_of({{"mtdparts", "qx:256K(loader0),1M(bootloader),-(rest)"}}),
         [&](const std::string& d) {
             fault(d, "read_fail", "2");
             for (uint32_t c = 1; c < 8; ++c) put(d, c, table(QX_OU_VTABLE_MAGIC, 1, "marker"));
         },
         QX_OK,
         "bootloader read out from 1th copy\n",
         "read nand error, iRead = -1\n",
         "marker",
         1},
        {"every copy bad",
         {},
         [&](const std::string& d) { fault(d, "bad", "0,1,2,3,4,5,6,7"); },
         QX_OU_ERR_NAND,
         "bad block at block 7\n",
         "Fail to get bootloader block\n",
         nullptr,
         0},
        {"86 rows do not fit",
         {},
         [&](const std::string& d) {
             for (uint32_t c = 0; c < 8; ++c) put(d, c, table(QX_OU_VTABLE_MAGIC, 86, "big"));
         },
         QX_OU_ERR_NAND,
         "",
         "bootloader 7th copy has 86 rows, more than fit\nFail to get bootloader block\n",
         nullptr,
         0},
        {"85 rows do",
         {},
         [&](const std::string& d) {
             put(d, 0, table(QX_OU_VTABLE_MAGIC, 86, "big"));
             for (uint32_t c = 1; c < 8; ++c) put(d, c, table(QX_OU_VTABLE_MAGIC, 85, "full"));
         },
         QX_OK,
         "bootloader read out from 1th copy\n",
         "",
         "full",
         85},
        // A row count one too high reads the erased bytes after the table as
        // a row: that copy is passed over.
        {"a row of erased bytes",
         {},
         [&](const std::string& d) {
             VtTable t = table(QX_OU_VTABLE_MAGIC, 3, "short");
             for (uint32_t c = 0; c < 8; ++c) put(d, c, t);
             t.count = 4;
             put(d, 0, t);
         },
         QX_OK,
         "bootloader read out from 1th copy\n",
         "bootloader 0th copy has a row without a name in its table\n",
         "short",
         3},
        // Copies that disagree: the table the most of them hold, the first of
        // those on a tie.
        {"one copy disagrees with the others",
         {},
         [&](const std::string& d) { put(d, 0, table(QX_OU_VTABLE_MAGIC, 2, "odd")); },
         QX_OK,
         "bootloader read out from 1th copy\n",
         "",
         "bootloader",
         4,
         true},
        {"four copies against four",
         {},
         [&](const std::string& d) {
             for (uint32_t c = 0; c < 4; ++c) put(d, c, table(QX_OU_VTABLE_MAGIC, 2, "marker"));
         },
         QX_OK,
         "bootloader read out from 0th copy\n",
         "",
         "marker",
         2,
         true},
        {"16 KiB erase blocks", smallBlocks, [](const std::string&) {}, QX_OK,
         "bootloader read out from 0th copy\n", "", "bootloader", 4},
        {"8 KiB erase blocks cannot hold the table", eightK, [](const std::string&) {}, QX_OU_ERR_NAND, "",
         "", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qxtest::TempBoard b(c.conf);
        c.setup(b.dir());
        QX_OU_SysInfo info;
        QX_Status r = 0;
        Printed p = printed([&] { r = OU_get_sysinfo(&info); });
        EXPECT_EQ(r, c.status);
        EXPECT_NE(p.out.find(c.out), std::string::npos) << p.out;
        EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
        if (r != QX_OK) {
            // A failed start must leave no table.
            EXPECT_FALSE(info.table);
            continue;
        }
        ASSERT_TRUE(info.table);
        ASSERT_EQ(info.table->rows.size(), c.rows);
        EXPECT_EQ(info.tableSplit, c.split ? 1 : 0);
        const QX_OU_VersionRow& row = info.table->rows[0];
        EXPECT_TRUE(OU_version_row_is(&row, c.firstRow));
        // The board's default table, whose first row is "bootloader", was not built by table(), so
        // its fields are not checked.
        if (std::string(c.firstRow) == "bootloader") continue;
        // Each field where the board put it, though the 64-bit ones are not aligned.
        EXPECT_EQ(row.versionA, 0x00000007fffffffeull);
        EXPECT_EQ(row.startA, 0x01020304u);
        EXPECT_EQ(row.blocksA, 0x0a0b0c0du);
        EXPECT_EQ(row.versionB, 0x1122334455667788ull);
        EXPECT_EQ(row.startB, 40u);
        EXPECT_EQ(row.blocksB, 12u);
    }
}

// PartRow names from flash are compared within their 16 bytes.
TEST(VersionTable, RowNames) {
    // full fills all 16 bytes of name with no NUL, so the match must be exact within 16 bytes: a
    // longer string or a prefix differs.
    QX_OU_VersionRow full{};
    memcpy(full.name, "sixteen_chars_ab", 16);
    QX_OU_VersionRow shortName{};
    // Seven bytes copy "rootfs" with its terminating NUL.
    memcpy(shortName.name, "rootfs", 7);
    EXPECT_TRUE(OU_version_row_is(&full, "sixteen_chars_ab"));
    EXPECT_FALSE(OU_version_row_is(&full, "sixteen_chars_abc"));
    EXPECT_FALSE(OU_version_row_is(&full, "sixteen_chars_a"));
    EXPECT_TRUE(OU_version_row_is(&shortName, "rootfs"));
    EXPECT_FALSE(OU_version_row_is(&shortName, "rootfs2"));
    EXPECT_FALSE(OU_version_row_is(&shortName, "root"));
}
