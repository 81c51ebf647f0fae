// The simulated NAND chip as a program sees it through the board seam.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "sim/devices/nand.h"
#include "sim/tools/lib/nand_board.h"
#include "support/board_fixture.h"
#include "support/subprocess.h"

namespace {

using Bytes = std::vector<uint8_t>;

qxsim::BoardConf small_block() {
    qxsim::BoardConf c;
    c.set("nand_page_size", "512");
    c.set("nand_pages_per_block", "32");
    return c;
}

// A descriptor of a board device, closed at the end.
struct Dev {
    explicit Dev(const char* path, int flags = O_RDWR) : fd(board::open(path, flags)) {}
    ~Dev() {
        if (fd >= 0) board::close(fd);
    }
    int erase(uint32_t start, uint32_t length) {
        erase_info_user e{start, length};
        return board::ioctl(fd, MEMERASE, &e) == 0 ? 0 : errno;
    }
    int write_at(off_t at, const Bytes& b) {
        if (board::lseek(fd, at, SEEK_SET) != at) return errno;
        ssize_t n = board::write(fd, b.data(), b.size());
        return n == static_cast<ssize_t>(b.size()) ? 0 : (n < 0 ? errno : -1);
    }
    Bytes read_at(off_t at, size_t n) {
        Bytes b(n);
        if (board::lseek(fd, at, SEEK_SET) != at || board::read(fd, b.data(), n) != static_cast<ssize_t>(n)) b.clear();
        return b;
    }
    int bad_ioctl(unsigned long req, int64_t off) {
        int r = board::ioctl(fd, req, &off);
        return r < 0 ? -errno : r;
    }
    int fd;
};

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

}  // namespace

// Programming only clears bits; an erase sets them again; a partition is a
// window on the same chip with a position of its own.
TEST(NandChip, ProgrammingAndViews) {
    qxtest::TempBoard b;
    Dev chip("/dev/mtd_qx"), sysconf("/dev/mtd1");  // sysconf starts at block 8
    ASSERT_GE(chip.fd, 0);
    ASSERT_GE(sysconf.fd, 0);
    const uint32_t es = 128 * 1024;
    ASSERT_EQ(sysconf.erase(0, es), 0);
    EXPECT_EQ(chip.read_at(8 * es, 4), filled(4, 0xff));
    ASSERT_EQ(sysconf.write_at(0, filled(2048, 0xf0)), 0);
    ASSERT_EQ(sysconf.write_at(0, filled(2048, 0x3c)), 0);
    EXPECT_EQ(chip.read_at(8 * es + 2046, 4), (Bytes{0x30, 0x30, 0xff, 0xff}));
    EXPECT_EQ(board::lseek(sysconf.fd, 0, SEEK_CUR), 2048);
    EXPECT_EQ(board::lseek(chip.fd, 0, SEEK_CUR), 8 * es + 2046 + 4);
    ASSERT_EQ(sysconf.erase(0, es), 0);
    EXPECT_EQ(sysconf.read_at(0, 2), filled(2, 0xff));
}

// Requests outside the device, or not in whole pages or blocks, are refused
// as the Linux driver refuses them, on a large-page and a small-page chip.
TEST(NandChip, RequestChecks) {
    struct Case {
        const char* what;
        std::function<int(Dev&, uint32_t page, uint32_t block, uint32_t size)> run;
        int expect;  // errno, or a result
    };
    const std::vector<Case> cases = {
        {"write off a page boundary", [](Dev& d, uint32_t p, uint32_t, uint32_t) { return d.write_at(1, filled(p, 0)); },
         EINVAL},
        {"write of a part page", [](Dev& d, uint32_t p, uint32_t, uint32_t) { return d.write_at(0, filled(p / 2, 0)); },
         EINVAL},
        {"write at the end", [](Dev& d, uint32_t p, uint32_t, uint32_t s) { return d.write_at(s, filled(p, 0)); },
         ENOSPC},
        {"erase off a block boundary", [](Dev& d, uint32_t p, uint32_t b, uint32_t) { return d.erase(p, b); }, EINVAL},
        {"erase of a part block", [](Dev& d, uint32_t, uint32_t b, uint32_t) { return d.erase(0, b / 2); }, EINVAL},
        {"erase past the end", [](Dev& d, uint32_t, uint32_t b, uint32_t s) { return d.erase(s - b, 2 * b); }, EINVAL},
        {"seek past the end",
         [](Dev& d, uint32_t, uint32_t, uint32_t s) { return board::lseek(d.fd, s + 1, SEEK_SET) < 0 ? errno : 0; },
         EINVAL},
        {"bad-block query past the end",
         [](Dev& d, uint32_t, uint32_t, uint32_t s) { return -d.bad_ioctl(MEMGETBADBLOCK, s); }, EINVAL},
        {"read at any alignment",
         [](Dev& d, uint32_t, uint32_t, uint32_t) { return d.read_at(3, 5) == filled(5, 0xff) ? 0 : -1; }, 0},
        {"read at the end gives nothing",
         [](Dev& d, uint32_t, uint32_t, uint32_t s) {
             char c;
             return board::lseek(d.fd, s, SEEK_SET) == s ? static_cast<int>(board::read(d.fd, &c, 1)) : -1;
         },
         0},
        {"erase of a block marked bad",
         [](Dev& d, uint32_t, uint32_t b, uint32_t) {
             return d.bad_ioctl(MEMSETBADBLOCK, b + 1) == 0 && d.bad_ioctl(MEMGETBADBLOCK, b) == 1 ? d.erase(b, b) : -1;
         },
         EIO},
        {"unknown request", [](Dev& d, uint32_t, uint32_t, uint32_t) { return -d.bad_ioctl(MEMLOCK, 0); }, ENOTTY},
    };
    for (const auto& conf : {qxsim::BoardConf{}, small_block()}) {
        qxtest::TempBoard b(conf);
        const uint32_t page = static_cast<uint32_t>(conf.get_int("nand_page_size", 2048));
        const uint32_t block = page * static_cast<uint32_t>(conf.get_int("nand_pages_per_block", 64));
        for (const auto& c : cases) {
            Dev d("/dev/mtd2");  // rootfs_a, 1 MiB
            mtd_info_user mi{};
            ASSERT_EQ(board::ioctl(d.fd, MEMGETINFO, &mi), 0);
            EXPECT_EQ(mi.type, MTD_NANDFLASH);
            EXPECT_EQ(mi.writesize, page);
            EXPECT_EQ(mi.erasesize, block);
            EXPECT_EQ(mi.oobsize, page / 32);
            EXPECT_EQ(c.run(d, page, block, mi.size), c.expect) << c.what << ", page size " << page;
        }
        Dev ro("/dev/mtd2", O_RDONLY);
        EXPECT_EQ(ro.erase(0, block), EPERM);
        EXPECT_EQ(ro.write_at(0, filled(page, 0)), EBADF);
        EXPECT_LT(board::open("/dev/mtd7", O_RDWR), 0);
    }
}

// Faults of the plan: a block that does not erase, a block that does not
// program, a block that cannot be read, a bit that reads flipped.
TEST(NandChip, FaultPlan) {
    qxtest::TempBoard b;
    const uint32_t es = 128 * 1024;
    Dev chip("/dev/mtd_qx");
    ASSERT_EQ(chip.write_at(20 * es, filled(2048, 0x11)), 0);
    std::string err;
    for (const char* item : {"erase_fail=20", "write_fail=21", "read_fail=22", "bitflip=0x2e0005"})
        ASSERT_TRUE(qxsim::nand_fault(b.dir(), std::string(item).substr(0, std::string(item).find('=')),
                                      std::string(item).substr(std::string(item).find('=') + 1), &err))
            << err;
    Dev d("/dev/mtd_qx");  // the plan is read when a device is opened
    EXPECT_EQ(d.erase(20 * es, es), EIO);
    EXPECT_EQ(d.read_at(20 * es, 1), filled(1, 0x11));
    EXPECT_EQ(d.write_at(21 * es, filled(2048, 0)), EIO);
    EXPECT_EQ(d.read_at(21 * es, 1), filled(1, 0xff));
    // A write running into that block: the pages before it are programmed.
    EXPECT_EQ(d.write_at(21 * es - 2 * 2048, filled(3 * 2048, 0x5a)), EIO);
    Bytes before = filled(3 * 2048, 0x5a);
    std::fill(before.begin() + 2 * 2048, before.end(), 0xff);
    EXPECT_EQ(d.read_at(21 * es - 2 * 2048, 3 * 2048), before);
    EXPECT_TRUE(d.read_at(22 * es - 1, 2).empty());
    EXPECT_EQ(d.read_at(0x2e0004, 3), (Bytes{0xff, 0xfe, 0xff}));
    EXPECT_FALSE(qxsim::nand_fault(b.dir(), "erase_fail", "64", &err));
    EXPECT_FALSE(qxsim::nand_fault(b.dir(), "melt", "1", &err));
}

// A power cut: the operations before it are done, the page being programmed
// is half written, and nothing answers until the board is reset.
TEST(NandChip, PowerCut) {
    qxtest::TempBoard b;
    const uint32_t es = 128 * 1024;
    Dev d("/dev/mtd3");
    ASSERT_EQ(d.erase(0, es), 0);
    std::string err;
    ASSERT_TRUE(qxsim::nand_fault(b.dir(), "power_cut", "2", &err)) << err;
    EXPECT_EQ(d.write_at(0, filled(4 * 2048, 0x00)), EIO);
    EXPECT_TRUE(d.read_at(0, 1).empty());
    mtd_info_user mi{};
    EXPECT_LT(board::ioctl(d.fd, MEMGETINFO, &mi), 0);
    EXPECT_EQ(d.erase(es, es), EIO);

    ASSERT_TRUE(qxsim::nand_fault(b.dir(), "reset", "", &err)) << err;
    Bytes pages = d.read_at(0, 4 * 2048);
    ASSERT_EQ(pages.size(), 4u * 2048);
    EXPECT_EQ(Bytes(pages.begin(), pages.begin() + 2 * 2048 + 1024), filled(2 * 2048 + 1024, 0x00));
    EXPECT_EQ(Bytes(pages.begin() + 2 * 2048 + 1024, pages.end()), filled(1024 + 2048, 0xff));

    // An erase cut half way leaves half the block erased.
    ASSERT_EQ(d.write_at(es / 2, filled(2048, 0x00)), 0);
    ASSERT_TRUE(qxsim::nand_fault(b.dir(), "power_cut", "0", &err)) << err;
    EXPECT_EQ(d.erase(0, es), EIO);
    // A board reset through the system manager brings the power back.
    qxtest::RunOptions onBoard;
    onBoard.env = {"QX_BOARD=" + b.dir()};
    auto reboot = qxtest::run({qxtest::build_path("ou_gui"), "--reboot"}, onBoard);
    ASSERT_EQ(reboot.status, 0) << reboot.err;
    EXPECT_EQ(d.read_at(es / 2 - 1, 2), (Bytes{0xff, 0x00}));
}

// The flash outlives the process: what one process writes another sees, in
// both directions (qx-board reads this process's table and plans a bad block
// this process then finds).
TEST(NandChip, PersistsAcrossProcesses) {
    qxtest::TempBoard b;
    const uint32_t es = 128 * 1024;
    {
        Dev boot("/dev/mtd0");
        Bytes block(es, 0xff);
        const uint8_t header[] = {0xf1, 0xa3, 0xad, 0xd2, 0x44, 0x45, 0x50, 0x55, 1, 0, 0, 0};
        std::copy(std::begin(header), std::end(header), block.begin() + 0x3000);
        std::fill(block.begin() + 0x3000 + 12, block.begin() + 0x3000 + 12 + 48, 0);
        const char name[] = "kernel";
        std::copy(std::begin(name), std::end(name), block.begin() + 0x3000 + 12);
        block[0x3000 + 12 + 16] = 9;  // A: version 0.9
        block[0x3000 + 12 + 20] = 3;  //    3.0
        ASSERT_EQ(boot.erase(3 * es, es), 0);
        ASSERT_EQ(boot.write_at(3 * es, block), 0);
    }
    const std::string tool = qxtest::build_path("sim/qx-board");
    auto nand = qxtest::run({tool, "nand", b.dir()});
    ASSERT_EQ(nand.status, 0) << nand.err;
    EXPECT_NE(nand.out.find("  copy 3 (block 3): status UPGRADED, 1 rows\n    kernel           A 3.9      blocks 0+0        B 0.0 "),
              std::string::npos)
        << nand.out;
    EXPECT_NE(nand.out.find("  copy 4 (block 4): status UPGRADED, 4 rows\n"), std::string::npos) << nand.out;

    auto fault = qxtest::run({tool, "fault", b.dir(), "bad=5", "power_cut=7"});
    ASSERT_EQ(fault.status, 0) << fault.err;
    Dev chip("/dev/mtd_qx");
    EXPECT_EQ(chip.bad_ioctl(MEMGETBADBLOCK, 5 * es + 17), 1);
    EXPECT_EQ(chip.bad_ioctl(MEMGETBADBLOCK, 6 * es), 0);
    nand = qxtest::run({tool, "nand", b.dir()});
    EXPECT_NE(nand.out.find("bad blocks: 5\n"), std::string::npos) << nand.out;
    EXPECT_NE(nand.out.find("cut planned at operation"), std::string::npos) << nand.out;
    EXPECT_EQ(qxtest::run({tool, "fault", b.dir(), "melt=1"}).status, 1);
}

// qx-board up formats a factory-fresh chip: the kernel's view of the
// partitions, the DDR and CPU bytes, and the same version table in every
// boot-loader copy; factory bad blocks are marked and their copy left out.
TEST(NandChip, FactoryFresh) {
    struct Case {
        const char* what;
        qxsim::BoardConf conf;
        uint32_t blockSize;
        bool tables;
    };
    qxsim::BoardConf bad;
    bad.set("nand_bad_blocks", "2,40");
    qxsim::BoardConf eightK = small_block();
    eightK.set("nand_pages_per_block", "16");
    const std::vector<Case> cases = {
        {"default", {}, 128 * 1024, true},
        {"factory bad blocks", bad, 128 * 1024, true},
        {"16 KiB blocks", small_block(), 16 * 1024, true},
        {"8 KiB blocks hold no table", eightK, 8 * 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qxtest::TempBoard b(c.conf);
        Dev chip("/dev/mtd_qx", O_RDONLY);
        EXPECT_EQ(chip.read_at(0x820, 2), (Bytes{0x12, 0x44}));
        Dev mtd6("/dev/mtd6", O_RDONLY);
        mtd_info_user mi{};
        ASSERT_EQ(board::ioctl(mtd6.fd, MEMGETINFO, &mi), 0);
        EXPECT_EQ(mi.size, 0x180000u);
        char line[64];
        snprintf(line, sizeof line, "mtd6: 00180000 %08x \"data\"\n", c.blockSize);
        int fd = board::open("/proc/mtd", O_RDONLY);
        std::string procMtd(4096, '\0');
        procMtd.resize(static_cast<size_t>(std::max<ssize_t>(0, board::read(fd, procMtd.data(), procMtd.size()))));
        board::close(fd);
        EXPECT_NE(procMtd.find(line), std::string::npos) << procMtd;
        for (uint32_t copy = 0; copy < qxsim::kBootCopies; ++copy) {
            qxsim::VtTable t;
            std::string why;
            bool badCopy = copy == 2 && c.conf.get("nand_bad_blocks") == "2,40";
            EXPECT_EQ(qxsim::vt_read(b.dir(), copy, &t, &why), c.tables && !badCopy) << copy << ": " << why;
            if (!c.tables || badCopy) continue;
            const uint32_t perMiB = (1u << 20) / c.blockSize;
            ASSERT_EQ(t.rows.size(), 4u);
            EXPECT_EQ(t.status, qxsim::kVtUpgraded);
            EXPECT_EQ(t.rows[0].name, "bootloader");
            EXPECT_EQ(t.rows[0].blocksA, 8u);
            EXPECT_EQ(t.rows[2].name, "rootfs");
            EXPECT_EQ(t.rows[2].firstA, 3 * perMiB / 2);
            EXPECT_EQ(t.rows[2].firstB, 5 * perMiB / 2);
            EXPECT_EQ(t.rows[3].versionB, qxsim::vt_version(1, 0));
        }
        EXPECT_EQ(chip.bad_ioctl(MEMGETBADBLOCK, 40 * c.blockSize), c.conf.get("nand_bad_blocks") == "2,40" ? 1 : 0);
    }
}

// Without the whole-chip device there is no "/dev/mtd_qx".
TEST(NandChip, WholeChipSwitchedOff) {
    qxsim::BoardConf c;
    c.set("nand_whole_chip", "0");
    qxtest::TempBoard b(c);
    errno = 0;
    EXPECT_LT(board::open("/dev/mtd_qx", O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
    Dev last("/dev/mtd6");
    EXPECT_GE(last.fd, 0);
}
