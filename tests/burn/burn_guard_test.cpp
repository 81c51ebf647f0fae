// What guards a burn against the world around it: a package swapped or
// changed between its check and its burn, a second burn of the same chip, a
// version table that one boot-loader copy reads wrongly.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "support/burn_fixture.h"
#include "support/burner_script.h"
#include "support/capture.h"
#include "support/child_process.h"
#include "support/subprocess.h"
#include "upgrade/archive.h"
#include "upgrade/burn_lock.h"
#include "upgrade/uniImage.h"

using namespace qxtest;
namespace fs = std::filesystem;

namespace guard {

void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The package file PATH replaced by BYTES the way a download or a copy
// replaces it: a new file renamed over the old one.
void swap_in(const std::string& path, const std::string& bytes) {
    put(path + ".new", bytes);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

std::string gunzip(const std::string& gz) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    EXPECT_EQ(r, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

// The container of a package opened for a burn as the burn command opens it;
// what the engine prints goes to LOG.
class Opened {
public:
    Opened(const std::string& archive, const std::string& log) : capture_(log) {
        st_ = OU_get_sysinfo(&info_);
        if (st_ == QX_OK) st_ = OU_open_uniImg(&info_, &img_, archive.c_str(), QX_OU_UNIIMG_MEMBER);
    }
    ~Opened() {
        if (img_) OU_close_uniImg(&info_, img_);
    }
    QX_Status status() const { return st_; }
    QX_Status check() { return OU_check_uniImg(&info_, img_); }
    QX_OU_UniImg* img() { return img_; }
    QX_Status burn() { return OU_burn_uniImg_allow(&info_, img_, 1); }
    std::string log() { return capture_.text(); }

private:
    FdCapture capture_;
    QX_OU_SysInfo info_;
    QX_OU_UniImg* img_ = nullptr;
    QX_Status st_;
};

// The pid that holds a flock on the file at PATH (/proc/locks), or 0.
pid_t flock_holder(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    std::istringstream locks(slurp("/proc/locks"));
    std::string line;
    const std::string ino = ":" + std::to_string(st.st_ino) + " ";
    while (std::getline(locks, line)) {
        std::istringstream w(line);
        std::string n, kind, mode, rw, pid, where;
        w >> n >> kind >> mode >> rw >> pid >> where;
        if (kind == "FLOCK" && rw == "WRITE" && (where + " ").find(ino) != std::string::npos) return std::stoi(pid);
    }
    return 0;
}

// Waits (bounded) until CONDITION holds.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace guard

// The package is read through the descriptor opened first, by the check and
// by the burn: a file renamed over the package's path after that open is
// neither checked nor burnt.
TEST(BurnGuard, CheckAndBurnReadTheFileOpenedFirst) {
    struct Case {
        const char* what;
        bool openedGood;  // the package opened first is whole; the one swapped in is damaged
    } cases[] = {{"a damaged package swapped for a good one after its open", false},
                 {"a good package swapped for a damaged one after its open", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BurnBoard b;
        const std::string archive = b.pack(b.sample(2, 5)) + "/ouimg.bin";
        const std::string good = slurp(archive);
        std::string damaged = good;
        damaged[damaged.size() / 2] ^= 0x20;
        guard::put(archive, c.openedGood ? good : damaged);
        BootCheck boot(b);
        boot.know(2, 5);
        boot.fill_factory_images();
        const ChipState before = b.state();

        guard::Opened o(archive, b.fresh_dir("log") + "/out");
        ASSERT_EQ(o.status(), QX_OK) << o.log();
        guard::swap_in(archive, c.openedGood ? damaged : good);
        const QX_Status st = o.burn();
        const std::string log = o.log();
        if (c.openedGood) {
            EXPECT_EQ(st, QX_OK) << log;
            EXPECT_EQ(b.row("rootfs").versionB, V(2, 5));
        } else {
            EXPECT_EQ(st, QX_OU_ERR_IMAGE_ACCESS) << log;
            EXPECT_TRUE(b.state() == before) << log;
        }
        EXPECT_EQ(boot.unbootable(), "") << log;
    }
}

// A package changed in place after its check: its size or times give it away
// before anything is erased; data changed with the times put back are found
// as the burn reads them, before the sub-image's row gets its version.
TEST(BurnGuard, PackageChangedAfterItsCheck) {
    {
        SCOPED_TRACE("cut short after the check");
        BurnBoard b;
        const std::string archive = b.pack(b.sample(2, 5)) + "/ouimg.bin";
        const ChipState before = b.state();
        guard::Opened o(archive, b.fresh_dir("log") + "/out");
        ASSERT_EQ(o.status(), QX_OK);
        ASSERT_EQ(o.check(), QX_OK) << o.log();
        ASSERT_EQ(truncate(archive.c_str(), static_cast<off_t>(fs::file_size(archive) / 2)), 0);
        EXPECT_EQ(o.burn(), QX_OU_ERR_IMAGE_ACCESS);
        const std::string log = o.log();
        EXPECT_TRUE(b.state() == before) << log;
        EXPECT_TRUE(contains_in_order(log, {"changed after it was checked (its size, inode or modification time), "
                                            "nothing burnt\n"}))
            << log;
    }
    {
        SCOPED_TRACE("rootfs data written over after the check, times put back");
        BurnBoard b;
        BootCheck boot(b);
        boot.know(2, 5);
        boot.fill_factory_images();
        const std::string archive = b.pack(b.sample(2, 5)) + "/ouimg.bin";
        std::string tar = guard::gunzip(slurp(archive));  // a plain tar: a changed byte breaks no check value
        guard::put(archive, tar);
        guard::Opened o(archive, b.fresh_dir("log") + "/out");
        ASSERT_EQ(o.status(), QX_OK);
        ASSERT_EQ(o.check(), QX_OK) << o.log();
        struct stat st {};
        ASSERT_EQ(stat(archive.c_str(), &st), 0);
        const size_t at = tar.find(b.sample_bytes("rootfs", 2, 5).substr(0, 4096));
        ASSERT_NE(at, std::string::npos);
        tar[at + 100] ^= 0x01;
        {
            std::fstream f(archive, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(static_cast<std::streamoff>(at + 100));
            f.put(tar[at + 100]);
        }
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);

        EXPECT_EQ(o.burn(), QX_OU_ERR_IMAGE_ACCESS);
        const std::string log = o.log();
        EXPECT_TRUE(contains_in_order(log, {"upgrading rootfs, from block 16 (4 blks)\n",
                                            "OU_burn_uniImg: the data of rootfs read for the burn differ from the "
                                            "data checked\n",
                                            "upgrading rootfs failed (0x8100020D), copy B keeps its version\n"}))
            << log;
        EXPECT_EQ(b.row("rootfs").versionB, V(1, 0));
        EXPECT_EQ(b.row("system").versionB, V(1, 0));
        EXPECT_EQ(boot.unbootable(), "") << log;
    }
}

// One burn of a chip at a time: a burn that finds the chip locked writes
// nothing; the starter's lock, handed over in the environment, is the burn's.
TEST(BurnGuard, ABurnFindingTheChipLockedWritesNothing) {
    BurnBoard b;
    QX_Status st = QX_ERR_FAILED;
    const int held = OU_take_burn_lock(&st);
    ASSERT_EQ(st, QX_OK);
    ASSERT_GE(held, 0);
    const ChipState before = b.state();
    std::string log;
    EXPECT_EQ(b.burn(b.sample(2, 5), 1, &log), QX_OU_ERR_BUSY);
    EXPECT_TRUE(b.state() == before) << log;
    EXPECT_TRUE(contains_in_order(log, {"OU_burn_uniImg: a burn is already running, nothing is written\n"})) << log;

    // The starter's descriptor, named in the environment: the burn holds it.
    ASSERT_EQ(setenv(QX_OU_BURN_LOCK_ENV, std::to_string(held).c_str(), 1), 0);
    EXPECT_EQ(b.burn(b.sample(2, 5), 1, &log), QX_OK) << log;
    unsetenv(QX_OU_BURN_LOCK_ENV);
    // Another descriptor of the chip is no hand-over.
    const int other = board::open("/dev/mtd_qx", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(setenv(QX_OU_BURN_LOCK_ENV, std::to_string(other).c_str(), 1), 0);
    EXPECT_EQ(b.burn(b.sample(3, 0), 1, &log), QX_OU_ERR_BUSY) << log;
    unsetenv(QX_OU_BURN_LOCK_ENV);
    board::close(other);

    board::close(held);
    EXPECT_EQ(b.burn(b.sample(3, 0), 1, &log), QX_OK) << log;
    EXPECT_EQ(b.row("rootfs").versionA, V(3, 0));
}

// Two burners on one board: the second, started while the first burns,
// writes nothing, and the board boots what the first burnt.
TEST(BurnGuard, TwoBurnersOnOneBoard) {
    BurnBoard b;
    BootCheck boot(b);
    boot.know(2, 5);
    boot.know(3, 0);
    boot.fill_factory_images();
    const std::string first = b.pack(b.sample(2, 5)), second = b.pack(b.sample(3, 0));
    const std::string out1 = b.fresh_dir("out") + "/1", out2 = b.fresh_dir("out") + "/2";
    const std::vector<std::string> env = {"QX_BOARD=" + b.dir()};
    Child one({build_path("sim/ou_burner"), "--pipe", "1", first}, env, "", out1);
    // The first holds the chip: it is stopped there while the second tries.
    ASSERT_TRUE(guard::eventually([&] { return guard::flock_holder(b.dir() + "/dev/mtd_qx") == one.pid(); }))
        << slurp(out1);
    ASSERT_EQ(kill(one.pid(), SIGSTOP), 0);
    Child two({build_path("sim/ou_burner"), "--pipe", "1", second}, env, "", out2);
    const int status2 = two.wait(std::chrono::seconds(120));
    kill(one.pid(), SIGCONT);
    EXPECT_EQ(status2, 1) << slurp(out2);
    EXPECT_TRUE(contains_in_order(slurp(out2), {"OU_burn_uniImg: a burn is already running, nothing is written\n",
                                                "set_progress 0x81000308\n"}))
        << slurp(out2);
    EXPECT_EQ(one.wait(std::chrono::seconds(120)), 0) << slurp(out1);
    EXPECT_EQ(boot.unbootable(), "");
    EXPECT_EQ(b.row("rootfs").versionB, V(2, 5));
    EXPECT_EQ(b.row("rootfs").versionA, V(1, 0));
}

// The burner run of ou_gui takes the lock before it starts the burner, which
// keeps it with its descriptor: also when ou_gui has gone.
TEST(BurnGuard, TheBurnerRunHoldsTheChip) {
    BurnBoard b;
    const std::string pkg = b.pack(b.sample(2, 5));
    RunOptions opt;
    opt.env = {"QX_BOARD=" + b.dir()};
    opt.timeout = std::chrono::seconds(60);
    {
        SCOPED_TRACE("another burn holds the chip");
        QX_Status st = QX_ERR_FAILED;
        const int held = OU_take_burn_lock(&st);
        ASSERT_GE(held, 0);
        const ChipState before = b.state();
        RunResult r = run({build_path("ou_gui"), pkg, "--burner", exec_path("sim/ou_burner"), "--disableGUI"}, opt);
        board::close(held);
        const std::string console = slurp(b.dir() + "/dev/console");
        EXPECT_EQ(r.status, 1) << console;
        EXPECT_TRUE(contains_in_order(console, {"OU_take_burn_lock: a burn is already running, nothing is written\n",
                                                "Online Upgrade is busy\n"}))
            << console;
        EXPECT_TRUE(b.state() == before) << console;
    }
    {
        SCOPED_TRACE("the burner keeps the lock when ou_gui has gone");
        const std::string stage = b.fresh_dir("burner");
        const std::string script = write_program(
            stage + "/burner",
            burner_script("echo \"$QX_OU_BURN_LOCK_FD\" > \"" + stage + "/fd\"\n"
                          "for ((i = 0; i < 600; i++)); do [ -e \"" + stage + "/go\" ] && break; sleep 0.05; done\n"
                          "say set_progress 100"));
        Child gui({build_path("ou_gui"), pkg, "--burner", script, "--disableGUI"}, opt.env, "", "");
        ASSERT_TRUE(guard::eventually([&] { return !slurp(stage + "/fd").empty(); }));
        EXPECT_NE(std::stoi(slurp(stage + "/fd")), -1);
        kill(gui.pid(), SIGKILL);
        gui.wait(std::chrono::seconds(30));
        QX_Status st = QX_ERR_FAILED;
        int probe = OU_take_burn_lock(&st);
        EXPECT_EQ(st, QX_OU_ERR_BUSY) << "the burner lost the lock with ou_gui";
        if (probe >= 0) board::close(probe);
        write_program(stage + "/go", "");
        ASSERT_TRUE(guard::eventually([&] {
            int fd = OU_take_burn_lock(&st);
            if (fd >= 0) board::close(fd);
            return fd >= 0;
        })) << "the lock outlived its burner";
    }
}

// A bit that flips whenever copy 0's row count is read (4 read as 5) makes
// that copy's table end in a row of erased bytes: the table of the other
// copies is taken and written, nothing of copy 0's reading is spread, and copy
// 0, which does not read back what is written, is set aside.
TEST(BurnGuard, AFlippedBitInOneTableCopyIsOutvoted) {
    BurnBoard b;
    ASSERT_EQ(b.table(0).count, 4u);
    const std::string pkg = b.pack(b.sample(2, 5));
    b.fault("bitflip", std::to_string(qxsim::kVtOffset + 8));  // bit 0 of copy 0's row count
    std::string log;
    EXPECT_EQ(b.burn_package(pkg, 1, &log), QX_OU_ERR_NAND) << log;
    EXPECT_TRUE(contains_in_order(log, {"bootloader 0th copy has a row without a name in its table\n",
                                        "bootloader read out from 1th copy\n",
                                        "bootloader copy 0 failed (0x8100020B), no further copy is written\n"}))
        << log;
    EXPECT_TRUE(b.chip()->bad(0));
    auto sound = [&] {
        for (uint32_t c = 1; c < qxsim::kBootCopies; ++c) {
            const qxsim::VtTable t = b.table(c);
            EXPECT_EQ(t.count, 4u) << "copy " << c;
            for (const auto& r : t.rows) EXPECT_NE(r.name.substr(0, 1), "\xff") << "copy " << c;
        }
    };
    sound();
    ASSERT_EQ(b.burn_package(pkg, 1, &log), QX_OK) << log;
    sound();
    EXPECT_EQ(b.row("rootfs").versionB, V(2, 5));
}

// A read of the package that fails (a stick pulled: EIO) is named by its own
// cause on the console, not by what the archive reader made of it
// ("truncated gzip input").
TEST(BurnGuard, AFailedReadIsNamedByItsCause) {
    qxsim::BoardConf big;  // the board's own geometry: a container larger than one read of the package
    for (const char* key : {"nand_pages_per_block", "nand_chip_size", "mtdparts"}) big.set(key, qxsim::BoardConf::defaults().get(key));
    BurnBoard b(big);
    const std::string archive = b.pack(b.sample(2, 5)) + "/ouimg.bin";
    ASSERT_GT(fs::file_size(archive), 2u * QX_OU_ARCHIVE_BLOCK_SIZE);
    guard::Opened o(archive, b.fresh_dir("log") + "/out");
    ASSERT_EQ(o.status(), QX_OK);
    // The package's descriptor now stands for something that cannot be read.
    const int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_GE(dup3(dir, o.img()->fd, O_CLOEXEC), 0);
    close(dir);
    std::vector<uint8_t> buf(2 * QX_OU_ARCHIVE_BLOCK_SIZE);
    EXPECT_EQ(OU_read_uniImg(o.img(), buf.data(), static_cast<uint32_t>(buf.size())), QX_OU_ERR_IMAGE_ACCESS);
    const std::string log = o.log();
    EXPECT_TRUE(contains_in_order(log, {"OU_read_uniImg: Is a directory\n"})) << log;
}
