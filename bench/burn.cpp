// Burn throughput: a container with one sub-image of SIZE MiB (default 64)
// burnt into the simulated chip by the engine (OU_open_uniImg,
// OU_burn_uniImg), against the bare cost of the same flash work through the
// same simulated chip in a plain loop: erase the sub-image's blocks, write
// and read back its data, and the sixteen erase-write-read-backs of the two
// version-table writes; and the check of the whole package that the burn
// makes before its first erase, alone; and that check of the package as a
// plain tar with a hole of 1 GiB behind it, beside the same plain tar without
// it (the check stops at the archive's end). Each run is a child process;
// its wall time and peak RSS are reported, rounds alternating, with the
// medians, and the product's own cost: the burn less the loop of the same
// round, per MiB of package.
//
//   build/release/bench/bench_burn [SIZE_MIB [ROUNDS]]
//
// On a shared machine pin it to one core (taskset -c N): the runs take turns.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "sim/tools/lib/nand_board.h"
#include "support/board_fixture.h"
#include "support/capture.h"
#include "support/uniimg_fixture.h"
#include "upgrade/archive.h"
#include "upgrade/getsysinfo.h"
#include "upgrade/uniImage.h"

namespace {

constexpr uint32_t kPage = 2048, kPagesPerBlock = 64, kBlock = kPage * kPagesPerBlock;

struct Run {
    double seconds = 0;
    double cpu = 0;  // user + system
    long maxRssKiB = 0;
    int status = 0;
};

// Runs FN in a child with its output sent to /dev/null.
Run in_child(const std::function<int()>& fn) {
    std::fflush(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        _exit(fn());
    }
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.maxRssKiB = ru.ru_maxrss;
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

int burn(const std::string& pkg) {
    QX_OU_SysInfo info;
    QX_OU_UniImg* img = nullptr;
    QX_Status st = OU_get_sysinfo(&info);
    if (st == QX_OK) st = OU_open_uniImg(&info, &img, (pkg + "/ouimg.bin").c_str(), QX_OU_UNIIMG_MEMBER);
    if (st == QX_OK) {
        st = OU_burn_uniImg_allow(&info, img, 1);
        OU_close_uniImg(&info, img);
    }
    return st == QX_OK ? 0 : 1;
}

// The container read through without writing anything.
int stream_only(const std::string& pkg) {
    QX_OU_SysInfo info;
    QX_OU_UniImg* img = nullptr;
    QX_Status st = OU_get_sysinfo(&info);
    if (st == QX_OK) st = OU_open_uniImg(&info, &img, (pkg + "/ouimg.bin").c_str(), QX_OU_UNIIMG_MEMBER);
    for (size_t i = 0; st == QX_OK && i < img->entries.size(); ++i) st = OU_skip_uniImg(img, img->entries[i].size);
    if (img) OU_close_uniImg(&info, img);
    return st == QX_OK ? 0 : 1;
}

// The check the burn makes before its first erase, alone: the whole package
// read through and its compressed stream's check values compared.
int verify_only(const std::string& pkg) {
    return verify_archive((pkg + "/ouimg.bin").c_str(), nullptr) == QX_OK ? 0 : 1;
}

// The package archive PKG/ouimg.bin decompressed into DIR/ouimg.bin (a
// plain tar), with HOLE bytes of a hole behind it.
bool plain_package(const std::string& pkg, const std::string& dir, uint64_t hole) {
    std::filesystem::create_directories(dir);
    gzFile in = gzopen((pkg + "/ouimg.bin").c_str(), "rb");
    FILE* out = std::fopen((dir + "/ouimg.bin").c_str(), "wb");
    if (!in || !out) return false;
    std::vector<char> buf(1 << 20);
    int n;
    bool ok = true;
    while ((n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()))) > 0)
        ok = ok && std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
    ok = ok && n == 0 && gzclose(in) == Z_OK && std::fflush(out) == 0 &&
         ftruncate(fileno(out), ftell(out) + static_cast<off_t>(hole)) == 0;
    return std::fclose(out) == 0 && ok;
}

// The bytes this process has read so far (/proc/self/io, rchar).
uint64_t bytes_read() {
    std::istringstream io(qxtest::slurp("/proc/self/io"));
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// The same flash work in a plain loop: RANGE blocks from FIRST erased, DATA
// blocks written and read back, and sixteen blocks from SCRATCH erased,
// written and read back as the table writes do.
int bare(const std::string& dataFile, uint32_t first, uint32_t range, uint64_t bytes, uint32_t scratch) {
    int fd = board::open("/dev/mtd_qx", O_RDWR);
    FILE* in = std::fopen(dataFile.c_str(), "rb");
    if (fd < 0 || !in) return 1;
    std::vector<uint8_t> block(kBlock), check(kBlock);
    auto erase = [&](uint32_t b) {
        erase_info_user e{b * kBlock, kBlock};
        return board::ioctl(fd, MEMERASE, &e) == 0;
    };
    auto write_check = [&](uint32_t b, uint32_t len) {
        const off_t at = static_cast<off_t>(b) * kBlock;
        const uint32_t padded = (len + kPage - 1) / kPage * kPage;
        std::fill(block.begin() + len, block.begin() + padded, 0xff);
        return board::lseek(fd, at, SEEK_SET) == at && board::write(fd, block.data(), padded) == static_cast<ssize_t>(padded) &&
               board::lseek(fd, at, SEEK_SET) == at && board::read(fd, check.data(), len) == static_cast<ssize_t>(len) &&
               std::memcmp(block.data(), check.data(), len) == 0;
    };
    for (uint32_t b = first; b < first + range; ++b)
        if (!erase(b)) return 1;
    uint32_t b = first;
    for (uint64_t left = bytes; left > 0; ++b) {
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(left, kBlock));
        if (std::fread(block.data(), 1, len, in) != len || !write_check(b, len)) return 1;
        left -= len;
    }
    for (uint32_t i = 0; i < 16; ++i) {
        std::fill(block.begin(), block.end(), static_cast<uint8_t>(i));
        if (!erase(scratch + i % 8) || !write_check(scratch + i % 8, kBlock)) return 1;
    }
    std::fclose(in);
    board::close(fd);
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (mib == 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_burn [SIZE_MIB [ROUNDS]]\n");
        return 2;
    }
    const uint64_t bytes = mib << 20;
    const uint32_t dataBlocks = static_cast<uint32_t>(bytes / kBlock);
    const uint32_t range = dataBlocks + dataBlocks / 8 + 1;  // spare room
    const uint32_t rangeKiB = range * (kBlock / 1024);

    qxsim::BoardConf conf;
    conf.set("nand_page_size", std::to_string(kPage));
    conf.set("nand_pages_per_block", std::to_string(kPagesPerBlock));
    conf.set("nand_chip_size", std::to_string((2ull * range + 8 + 4 + 16) * kBlock));
    conf.set("mtdparts", "qx_nand:1M(bootloader),512K(sysconf)," + std::to_string(rangeKiB) + "K(rootfs_a)," +
                             std::to_string(rangeKiB) + "K(rootfs_b),-(data)");
    qxtest::TempBoard board(conf);
    qxtest::TempDir work("qxburnbench");

    qxtest::UniImgSpec desc = qxtest::uniimg_for_board(board.dir());
    const std::string data = work.file("rootfs.bin");
    qxtest::write_sample_file(data, "rootfs", qxsim::vt_version(2, 0), bytes);
    desc.entries.push_back({"rootfs", 2, 0, 12, range, 1, data, std::nullopt});
    std::fprintf(stderr, "making the package (%llu MiB)...\n", static_cast<unsigned long long>(mib));
    const std::string pkg = work.file("pkg");
    qxtest::make_burn_package(pkg, desc);

    const std::string plain = work.file("plain"), holed = work.file("holed");
    constexpr uint64_t kHole = uint64_t{1} << 30;
    if (!plain_package(pkg, plain, 0) || !plain_package(pkg, holed, kHole)) {
        std::fprintf(stderr, "cannot make the plain packages\n");
        return 1;
    }

    std::vector<double> burnT, bareT, streamT, verifyT, burnC, bareC, verifyC, ownT, ownC, plainT, holedT;
    long burnRss = 0, bareRss = 0;
    const uint32_t scratch = 12 + 2 * range;
    for (int i = 0; i < rounds; ++i) {
        // Every burn goes to the copy that is not in use (B first), and so does
        // the loop after it: the copy the burn did not write. Each thus erases
        // and writes a copy that the other wrote a round before, not one still
        // warm from the run just before it.
        Run r = in_child([&] { return burn(pkg); });
        uint32_t first = i % 2 ? 12 + range : 12;
        Run b = in_child([&] { return bare(data, first, range, bytes, scratch); });
        Run s = in_child([&] { return stream_only(pkg); });
        Run v = in_child([&] { return verify_only(pkg); });
        Run p = in_child([&] { return verify_only(plain); });
        Run h = in_child([&] { return verify_only(holed); });
        if (p.status || h.status) {
            std::fprintf(stderr, "round %d: the check of a plain package failed\n", i);
            return 1;
        }
        plainT.push_back(p.seconds);
        holedT.push_back(h.seconds);
        streamT.push_back(s.seconds);
        verifyT.push_back(v.seconds);
        verifyC.push_back(v.cpu);
        if (v.status) {
            std::fprintf(stderr, "round %d: the check failed\n", i);
            return 1;
        }
        if (r.status || b.status) {
            std::fprintf(stderr, "round %d failed: burn %d, loop %d\n", i, r.status, b.status);
            return 1;
        }
        burnT.push_back(r.seconds);
        bareT.push_back(b.seconds);
        burnC.push_back(r.cpu);
        bareC.push_back(b.cpu);
        ownT.push_back(r.seconds - b.seconds);
        ownC.push_back(r.cpu - b.cpu);
        burnRss = std::max(burnRss, r.maxRssKiB);
        bareRss = std::max(bareRss, b.maxRssKiB);
        std::printf("round %d: burn %.3f s (cpu %.3f s), loop %.3f s (cpu %.3f s)\n", i, r.seconds, r.cpu, b.seconds,
                    b.cpu);
    }
    const double mb = static_cast<double>(bytes) / (1 << 20);
    std::printf("container %llu MiB, %d rounds (medians)\n", static_cast<unsigned long long>(mib), rounds);
    std::printf("burn: %.3f s (%.1f MiB/s), cpu %.3f s, peak RSS %.1f MB\n", median(burnT), mb / median(burnT),
                median(burnC), burnRss / 1024.0);
    std::printf("loop: %.3f s (%.1f MiB/s), cpu %.3f s, peak RSS %.1f MB\n", median(bareT), mb / median(bareT),
                median(bareC), bareRss / 1024.0);
    std::printf("container read alone: %.3f s\n", median(streamT));
    std::printf("check before the first erase (part of the burn): %.3f s, %.1f%% of the burn, cpu %.2f ms per MiB\n",
                median(verifyT), 100.0 * median(verifyT) / median(burnT), 1e3 * median(verifyC) / mb);
    uint64_t before = bytes_read();
    verify_only(plain);
    const uint64_t plainRead = bytes_read() - before;
    before = bytes_read();
    verify_only(holed);
    const uint64_t holedRead = bytes_read() - before;
    std::printf("check of the plain tar: %.3f s, %.1f MiB read; with a hole of 1 GiB behind it: %.3f s, %.1f MiB read; "
                "ratio %.2f\n",
                median(plainT), plainRead / 1048576.0, median(holedT), holedRead / 1048576.0,
                median(holedT) / median(plainT));
    std::printf("burn / loop: %.2f wall, %.2f cpu\n", median(burnT) / median(bareT), median(burnC) / median(bareC));
    std::printf("product's own cost (burn - loop of a round): %.2f ms per MiB wall, %.2f ms per MiB cpu (goal <= 1)\n",
                1e3 * median(ownT) / mb, 1e3 * median(ownC) / mb);
    return 0;
}
