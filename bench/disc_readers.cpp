// The disc readers over the simulated drive:
//
//  - a 256 MiB file through ISO_ReaderRead and UDF_ReaderRead in 64 KiB and
//    1 MiB requests, against a bare pread loop over the same extent of the
//    image (the ratio in "x bare"; goal: at most 2 times the bare loop;
//    resident memory flat), with isoinfo -x and 7z x -so beside;
//  - one open at depth 3 in a directory of 5,000 entries (sector reads and time).
//
//   cmake --preset release && cmake --build --preset release --target bench_disc_readers
//   build/release/bench/bench_disc_readers [MiB, default 256]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dc/disc/atapi.h"
#include "dc/disc/iso9660.h"
#include "dc/disc/udf.h"
#include "sim/tools/lib/drive_board.h"
#include "support/drive_fixture.h"
#include "support/osal_fixture.h"
#include "support/subprocess.h"
#include "support/udf_image.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDrive = "/dev/scd0";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void fail(const std::string& what) {
    std::fprintf(stderr, "bench_disc_readers: %s\n", what.c_str());
    std::exit(1);
}

long rss_kib() {
    std::ifstream f("/proc/self/status");
    for (std::string l; std::getline(f, l);) {
        if (l.rfind("VmRSS:", 0) == 0) return std::atol(l.c_str() + 6);
    }
    return -1;
}

void insert(const std::string& board, const std::string& img) {
    ATAPI_CloseDevice(kDrive);
    std::string err;
    if (!qxsim::drive_insert(board, img, {"profile=dvd"}, &err)) fail(err);
}

// Seconds to read SIZE bytes in requests of CHUNK through READ.
double timed(uint64_t size, uint32_t chunk, const std::function<int64_t(uint8_t*, uint32_t)>& read) {
    std::vector<uint8_t> buf(chunk);
    const auto t0 = Clock::now();
    uint64_t total = 0;
    for (;;) {
        const int64_t n = read(buf.data(), chunk);
        if (n < 0) fail("read failed");
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
    }
    if (total != size) fail("short read");
    return seconds_since(t0);
}

double tool(const std::vector<std::string>& argv) {
    const auto t0 = Clock::now();
    auto r = qxtest::run(argv, {{}, "", "", std::chrono::milliseconds(600000)});
    if (r.status != 0) fail(argv[0] + " failed: " + r.err);
    return seconds_since(t0);
}

size_t journal_reads(const std::string& board) {
    std::istringstream lines(qxsim::drive_journal(board));
    size_t n = 0;
    for (std::string l; std::getline(lines, l);) n += l.rfind("28 ", 0) == 0 || l.rfind("a8 ", 0) == 0;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const uint64_t size = mib << 20;
    qxtest::OsalBoard osal;
    const std::string dir = osal.board().dir();
    ATAPI_SetLoaderWait(60, 1);
    ATAPI_Init();
    ISO_ReaderInit();
    UDF_ReaderInit();

    // Two bridge discs of one tree (genisoimage -udf): one read as ISO 9660,
    // the other with its ISO descriptors dropped as UDF; the file lies at the
    // same place on both.
    const std::string tree = dir + "/big-tree";
    const std::string img = dir + "/big.iso";
    const std::string udfImg = dir + "/big.udf";
    {
        ::mkdir(tree.c_str(), 0755);
        std::ofstream out(tree + "/big.bin", std::ios::binary);
        const std::string block = qxtest::disc_pattern(1 << 20, 9);
        for (uint64_t i = 0; i < mib; ++i) out << block;
    }
    for (const std::string& out : {img, udfImg}) {
        auto made = qxtest::run({"/usr/bin/genisoimage", "-quiet", "-udf", "-R", "-o", out, tree},
                                {{}, "", "", std::chrono::milliseconds(600000)});
        if (made.status != 0) fail("genisoimage: " + made.err);
    }
    if (!qxtest::udf_drop_iso(udfImg)) fail("udf_drop_iso");
    std::remove((tree + "/big.bin").c_str());

    insert(dir, img);
    int64_t start = -1;
    {
        int level = 0;
        uint8_t root[34];
        uint32_t volumeSectors = 0;
        const iso9660::SectorSource src = [](uint32_t lba, uint8_t* b) { return ATAPI_Read10(kDrive, b, lba, 1) == 0; };
        if (!iso9660::read_volume(src, &level, root, &volumeSectors)) fail("iso volume");
        ISO_FileInfo* info = ISO_FindPath(kDrive, root, "/big.bin", level);
        if (!info) fail("iso lookup");
        start = int64_t{info->startSector} * 2048;
        delete info;
    }
    std::printf("file of %llu MiB at byte %lld of %s\n", static_cast<unsigned long long>(mib),
                static_cast<long long>(start), img.c_str());
    std::printf("%-28s %10s %10s %8s %10s\n", "reader", "request", "seconds", "x bare", "rss KiB");

    // Each reading is the best of a few rounds, the readers taking turns so
    // that a busy machine weighs on all of them alike; each reader is set
    // against a bare loop over its own image.
    constexpr int kRounds = 5;
    auto bare_loop = [&](const std::string& path, uint32_t chunk) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int64_t pos = start;
        const double t = timed(size, chunk, [&](uint8_t* b, uint32_t n) -> int64_t {
            const uint64_t left = uint64_t(start) + size - uint64_t(pos);
            const size_t want = left < n ? static_cast<size_t>(left) : n;
            const ssize_t got = ::pread(fd, b, want, pos);
            if (got > 0) pos += got;
            return got;
        });
        ::close(fd);
        return t;
    };
    for (uint32_t chunk : {64u << 10, 1u << 20}) {
        double bareIso = 1e9, bareUdf = 1e9, iso = 1e9, udf = 1e9;
        long isoRss = 0, udfRss = 0;
        const long rssBefore = rss_kib();
        for (int round = 0; round < kRounds; ++round) {
            bareIso = std::min(bareIso, bare_loop(img, chunk));
            insert(dir, img);
            int h = ISO_OpenFile(kDrive, "/big.bin", nullptr);
            if (h < 0) fail("iso open");
            iso = std::min(iso, timed(size, chunk, [&](uint8_t* b, uint32_t n) -> int64_t {
                               return ISO_ReaderRead(h, b, n);
                           }));
            isoRss = std::max(isoRss, rss_kib());
            ISO_ReaderClose(h);

            bareUdf = std::min(bareUdf, bare_loop(udfImg, chunk));
            insert(dir, udfImg);
            h = UDF_OpenFile(kDrive, "/big.bin", nullptr);
            if (h < 0) fail("udf open");
            udf = std::min(udf, timed(size, chunk, [&](uint8_t* b, uint32_t n) -> int64_t {
                               return UDF_ReaderRead(h, b, n);
                           }));
            udfRss = std::max(udfRss, rss_kib());
            UDF_ReaderClose(h);
        }
        std::printf("%-28s %10u %10.3f %8.2f %10ld\n", "bare pread (ISO image)", chunk, bareIso, 1.0,
                    rssBefore);
        std::printf("%-28s %10u %10.3f %8.2f %10ld\n", "ISO_ReaderRead", chunk, iso, iso / bareIso, isoRss);
        std::printf("%-28s %10u %10.3f %8.2f %10ld\n", "bare pread (UDF image)", chunk, bareUdf, 1.0,
                    rssBefore);
        std::printf("%-28s %10u %10.3f %8.2f %10ld\n", "UDF_ReaderRead", chunk, udf, udf / bareUdf, udfRss);
    }
    const double isoinfo = tool({"/usr/bin/isoinfo", "-i", img, "-x", "/BIG.BIN;1"});
    std::printf("%-28s %10s %10.3f\n", "isoinfo -x (to a pipe)", "-", isoinfo);
    const double sevenZ = tool({"/usr/bin/7z", "x", "-so", udfImg, "big.bin"});
    std::printf("%-28s %10s %10.3f\n", "7z x -so (to a pipe)", "-", sevenZ);
    std::remove(img.c_str());
    std::remove(udfImg.c_str());

    // One open at depth 3 in a directory of 5,000 entries.
    std::map<std::string, std::string> files;
    for (int i = 0; i < 5000; ++i) files["d1/d2/many/f" + std::to_string(i)] = "x";
    const std::string wide = qxtest::make_iso(dir, "wide.iso", files, {"-udf", "-R", "-J"});
    if (wide.empty()) fail("genisoimage wide");
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1 && !qxtest::udf_drop_iso(wide)) fail("udf_drop_iso wide");
        insert(dir, wide);
        qxsim::drive_clear_journal(dir);
        const auto t0 = Clock::now();
        const int h = pass == 0 ? ISO_OpenFile(kDrive, "/d1/d2/many/f4999", nullptr)
                                : UDF_OpenFile(kDrive, "/d1/d2/many/f4999", nullptr);
        const double t = seconds_since(t0);
        if (h < 0) fail("open in the wide directory");
        std::printf("%-28s %10s %10.3f   sector reads %zu\n", pass == 0 ? "ISO open, depth 3, 5000" : "UDF open, depth 3, 5000",
                    "-", t, journal_reads(dir));
        pass == 0 ? ISO_ReaderClose(h) : UDF_ReaderClose(h);
    }
    ATAPI_Deinit();
    return 0;
}
