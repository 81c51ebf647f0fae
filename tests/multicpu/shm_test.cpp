// The shared-memory window and its allocator against the simulated board and
// its second CPU.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>

#include "multicpu/qx_cc.h"
#include "multicpu/cc_internal.h"
#include "multicpu/qx_cc_shm.h"
#include "multicpu/shm_internal.h"
#include "multicpu/shm_support.h"
#include "support/board_fixture.h"

namespace {

using mctest::hexnum;
using mctest::live_blocks;
using mctest::window_info;
using qxtest::Cpu1Board;
using Bytes = std::vector<uint8_t>;

using mctest::kTestService;

// Casts to a byte pointer for address arithmetic.
uint8_t* u8(void* p) { return static_cast<uint8_t*>(p); }

// Byte i is seed + 7 * i modulo 256. For example, seed 1 gives 01 08 0f 16.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

std::string hex_of(const void* p, size_t n) { return mctest::Block::to_hex(static_cast<const uint8_t*>(p), n); }

// What the second CPU reads at that address of this process's views.
std::string cpu1_reads(Cpu1Board& b, const void* p, size_t n) {
    // The offset is taken from the uncached base, so p must be an address of the uncached view,
    // which is what every caller passes.
    uint32_t off = QX_CC_SHM_VirtToPhys(p) - window_info(b).uncached;
    return b.ctl("shm read " + hexnum(off) + " " + std::to_string(n));
}

// Creates or truncates the file and gives it `size` bytes. The descriptor is closed on both paths,
// and the result is false if either step fails.
bool make_file(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::ftruncate(fd, size) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

TEST(Shm, ViewsAndConversions) {
    Cpu1Board b;
    const mctest::WindowInfo w = window_info(b);
    // The window must exceed 64 KiB so that the 0x100 offsets below lie inside both views.
    ASSERT_GT(w.size, 0x10000u);
    ASSERT_EQ(QX_CC_SHM_GetSize(), w.size);
    auto* bu = u8(QX_CC_SHM_GetUncachedBase());
    auto* bk = u8(QX_CC_SHM_GetCachedBase());
    ASSERT_TRUE(bu && bk);
    EXPECT_GE(QX_CC_SHM_GetUncachedFd(), 0);
    EXPECT_GE(QX_CC_SHM_GetCachedFd(), 0);

    struct Phys {
        uint32_t physical;
        uint8_t* address;
    } phys[] = {
        {w.uncached + 0x100, bu + 0x100}, {w.cached + 0x100, bk + 0x100},
        {w.uncached, bu},                 {w.uncached + w.size - 1, bu + w.size - 1},
        {w.uncached + w.size, nullptr},   {w.uncached - 1, nullptr},
        {w.cached + w.size, nullptr},     {0, nullptr},
    };
    for (const Phys& c : phys) {
        SCOPED_TRACE(hexnum(c.physical));
        EXPECT_EQ(QX_CC_SHM_PhysToVirt(c.physical), c.address);
        // Only addresses that map are converted back, and the round trip must give the same
        // physical address.
        if (c.address) {
            EXPECT_EQ(QX_CC_SHM_VirtToPhys(c.address), c.physical);
        }
    }
    // A marker meaning "skip the physical check". An address at the end of one view can be the
    // start of the other, so its physical address is not fixed.
    constexpr uint32_t kAnyView = 1;
    struct Virt {
        const char* name;
        void* address;
        bool cachedView;  // converted to the other view accordingly
        uint32_t physical;
        void* other;      // the same offset in the other view
    } virt[] = {
        {"uncached start", bu, false, w.uncached, bk},
        {"cached 0x100", bk + 0x100, true, w.cached + 0x100, bu + 0x100},
        {"uncached end", bu + w.size, false, kAnyView, nullptr},
        {"cached end", bk + w.size, true, kAnyView, nullptr},
        {"before the uncached view", bu - 1, false, kAnyView, nullptr},
        {"the stack", &phys, false, 0, nullptr},
    };
    for (const Virt& c : virt) {
        SCOPED_TRACE(c.name);
        // (The views may lie next to each other: the end of one can be the other.)
        if (c.physical != kAnyView) {
            EXPECT_EQ(QX_CC_SHM_VirtToPhys(c.address), c.physical);
        }
        // Shm0ToShm1 takes the uncached view to the cached one, and Shm1ToShm0 goes the other way.
        // An address at or past the end of a view has no counterpart.
        EXPECT_EQ(c.cachedView ? QX_CC_SHM_Shm1ToShm0(c.address) : QX_CC_SHM_Shm0ToShm1(c.address), c.other);
    }
    EXPECT_EQ(QX_CC_SHM_Shm1ToShm0(bu + 5), nullptr) << "not an address of the cached view";
    // Init on a window that is already mapped fails.
    EXPECT_EQ(QX_CC_SHM_Init(), QX_ERR_FAILED) << "mapped already";
}

// QX_CC_SHM_Init on boards whose window nodes are missing, short or odd.
TEST(Shm, StartAndStop) {
    constexpr uint32_t kMiB = 0x100000;
    struct Case {
        const char* name;
        qxsim::BoardConf conf;
        // Creates the board's device nodes in the given directory before Init runs.
        std::function<bool(const std::string& dev)> make;
        QX_Status init;
        uint32_t size;        // mapped size afterwards
        bool cached;          // the cached view is mapped
        uint32_t uncachedAt;  // physical address of the uncached base
    } cases[] = {
        {"no nodes", {}, [](const std::string&) { return true; }, QX_OK, 0, false, 0},
        {"uncached view only",
         {{{"shm_size", "0x100000"}, {"shm_phys_uncached", "0x60000000"}}},
         [](const std::string& dev) { return make_file(dev + "/QX_CC_SHM0", kMiB); },
         QX_OK, kMiB, false, 0x60000000},
        {"both views",
         {{{"shm_size", "0x100000"}}},
         [](const std::string& dev) { return make_file(dev + "/QX_CC_SHM0", kMiB) && make_file(dev + "/QX_CC_SHM1", kMiB); },
         QX_OK, kMiB, true, 0x52000000},
        {"a driver that does not answer: the defaults",
         {{{"shm_driver_answers", "0"}}},
         [](const std::string& dev) {
             return make_file(dev + "/QX_CC_SHM0", QX_CC_SHM_DEFAULT_SIZE) &&
                    make_file(dev + "/QX_CC_SHM1", QX_CC_SHM_DEFAULT_SIZE);
         },
         QX_OK, QX_CC_SHM_DEFAULT_SIZE, true, QX_CC_SHM_DEFAULT_UNCACHED_PHYS},
        {"a cached view that cannot be mapped",
         {{{"shm_size", "0x100000"}}},
         [](const std::string& dev) { return make_file(dev + "/QX_CC_SHM0", kMiB) && make_file(dev + "/QX_CC_SHM1", 4096); },
         QX_ERR_FAILED, 0, false, 0},
        {"an uncached node that cannot be opened",
         {},
         [](const std::string& dev) { return ::mkdir((dev + "/QX_CC_SHM0").c_str(), 0755) == 0; },
         QX_ERR_FAILED, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a board of its own, configured from the case.
        qxtest::TempBoard board(c.conf);
        ASSERT_TRUE(c.make(board.dir() + "/dev"));
        EXPECT_EQ(QX_CC_SHM_Init(), c.init);
        EXPECT_EQ(QX_CC_SHM_GetSize(), c.size);
        EXPECT_EQ(QX_CC_SHM_GetCachedBase() != nullptr, c.cached);
        EXPECT_EQ(QX_CC_SHM_GetCachedFd() >= 0, c.cached);
        // The address checks run only when something was mapped.
        if (c.size) {
            EXPECT_EQ(QX_CC_SHM_VirtToPhys(QX_CC_SHM_GetUncachedBase()), c.uncachedAt);
            // The last physical byte maps to the last byte of the uncached view.
            EXPECT_EQ(QX_CC_SHM_PhysToVirt(c.uncachedAt + c.size - 1), u8(QX_CC_SHM_GetUncachedBase()) + c.size - 1);
        }
        // Only with the default addresses does the test know the cached physical base.
        if (c.cached && c.uncachedAt == QX_CC_SHM_DEFAULT_UNCACHED_PHYS) {
            EXPECT_EQ(QX_CC_SHM_VirtToPhys(QX_CC_SHM_GetCachedBase()), QX_CC_SHM_DEFAULT_CACHED_PHYS);
        }
        if (!c.cached) {
            EXPECT_EQ(QX_CC_SHM_Shm0ToShm1(QX_CC_SHM_GetUncachedBase()), nullptr);
        }
        // After Exit, every getter is back at its unmapped value, whatever Init did.
        EXPECT_EQ(QX_CC_SHM_Exit(), QX_OK);
        EXPECT_EQ(QX_CC_SHM_GetSize(), 0u);
        EXPECT_EQ(QX_CC_SHM_GetUncachedBase(), nullptr);
        EXPECT_EQ(QX_CC_SHM_GetUncachedFd(), -1);
        EXPECT_EQ(QX_CC_SHM_GetCachedFd(), -1);
    }
}

TEST(Shm, Allocator) {
    Cpu1Board b;
    const mctest::WindowInfo w = window_info(b);
    auto* bu = u8(QX_CC_SHM_GetUncachedBase());
    // The call count is read before the refusals so that it can be compared afterwards.
    const std::string calls = b.ctl("count 258");

    // Refused here, without a call.
    QX_CC_ShmHandle h = 0;
    // A zero size, a null handle pointer, a zero handle and a null information buffer are each
    // refused locally, leaving the count unchanged.
    EXPECT_EQ(QX_CC_SHM_Malloc(&h, 0), nullptr);
    EXPECT_EQ(QX_CC_SHM_Malloc(nullptr, 16), nullptr);
    EXPECT_EQ(QX_CC_SHM_Free(&h), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_SHM_Free(nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_CC_SHM_GetInfo(nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(b.ctl("count 258"), calls);

    struct Got {
        QX_CC_ShmHandle handle;
        uint8_t* p;
        uint32_t size;
    };
    std::vector<Got> got;
    // Sizes on both sides of 64, since each block starts at a multiple of 64.
    for (uint32_t size : {1u, 100u, 4096u, 64u, 65u}) {
        SCOPED_TRACE(size);
        QX_CC_ShmHandle hd = 0;
        auto* p = u8(QX_CC_SHM_Malloc(&hd, size));
        ASSERT_NE(p, nullptr);
        uint32_t off = static_cast<uint32_t>(p - bu);
        EXPECT_EQ(off % 64, 0u);
        // The handle is an opaque value: neither 0, nor the window offset, nor the physical
        // address.
        EXPECT_NE(hd, 0u);
        EXPECT_NE(hd, off);
        EXPECT_NE(hd, w.uncached + off);
        // Every byte of a new block holds 0xA5.
        EXPECT_EQ(static_cast<uint32_t>(std::count(p, p + size, 0xA5)), size) << "a new block is poison-filled";
        EXPECT_EQ(QX_CC_SHM_GetAddr(&hd), p);
        got.push_back({hd, p, size});
    }
    // Sorted by address, each block must end at or before the next one starts, so no two blocks
    // overlap.
    std::sort(got.begin(), got.end(), [](const Got& a, const Got& c) { return a.p < c.p; });
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].p + got[i - 1].size, got[i].p);
    EXPECT_EQ(live_blocks(b), "5");

    // Four bytes past the information size are prefilled with 0xEE so that any write beyond 20
    // bytes would show.
    uint8_t info[QX_CC_SHM_INFO_SIZE + 4];
    std::memset(info, 0xEE, sizeof info);
    EXPECT_EQ(QX_CC_SHM_GetInfo(info), QX_OK);
    // Bytes 8 to 11 hold the live-block count in little-endian order: 05 00 00 00 is 5.
    EXPECT_EQ(mctest::Block::to_hex(info + 8, 4), "05000000") << "the live blocks, in this allocator's information";
    EXPECT_EQ(info[QX_CC_SHM_INFO_SIZE], 0xEE) << "20 bytes, no more";

    // Release by address in either view, free by handle.
    EXPECT_EQ(QX_CC_SHM_Release(QX_CC_SHM_Shm0ToShm1(got[0].p)), QX_OK);
    EXPECT_EQ(QX_CC_SHM_Release(got[1].p), QX_OK);
    EXPECT_NE(QX_CC_SHM_Release(got[1].p), QX_OK) << "freed already";
    // An address inside a block, but not at its start, is refused.
    EXPECT_NE(QX_CC_SHM_Release(got[2].p + 64), QX_OK) << "not the start of a block";
    EXPECT_EQ(QX_CC_SHM_Free(&got[2].handle), QX_OK);
    EXPECT_NE(QX_CC_SHM_Free(&got[2].handle), QX_OK) << "freed already";
    EXPECT_EQ(QX_CC_SHM_GetAddr(&got[2].handle), nullptr);
    // Blocks 0 to 2 are gone, so two of the five remain.
    EXPECT_EQ(live_blocks(b), "2");

    // The second pool: the upper quarter of the window.
    QX_CC_ShmHandle h2 = 0;
    auto* p2 = u8(QX_CC_SHM_MallocPool2(&h2, 300));
    ASSERT_NE(p2, nullptr);
    // A pool-2 block lies at or above three quarters of the window size.
    EXPECT_GE(static_cast<uint32_t>(p2 - bu), w.size / 4 * 3);
    EXPECT_EQ(QX_CC_SHM_GetAddrPool2(&h2), p2);
    // The handle resolves only through the pool it came from, and the first pool's free refuses
    // it.
    EXPECT_EQ(QX_CC_SHM_GetAddr(&h2), nullptr) << "not a block of the first pool";
    EXPECT_NE(QX_CC_SHM_Free(&h2), QX_OK);
    EXPECT_EQ(QX_CC_SHM_FreePool2(&h2), QX_OK);
    // The handle is reset to 0 inside the call before it is reused.
    p2 = u8(QX_CC_SHM_MallocPool2(&(h2 = 0), 300));
    EXPECT_EQ(QX_CC_SHM_ReleasePool2(p2), QX_OK);

    // The remaining blocks 3 and 4 are freed, leaving none live.
    for (size_t i = 3; i < got.size(); ++i) EXPECT_EQ(QX_CC_SHM_Free(&got[i].handle), QX_OK);
    EXPECT_EQ(live_blocks(b), "0");
}

TEST(Shm, GuardZones) {
    Cpu1Board b;
    QX_CC_ShmHandle h = 0;
    auto* p = u8(QX_CC_SHM_Malloc(&h, 100));
    ASSERT_NE(p, nullptr);
    // Writes the first byte after the 100-byte block. The board reports it only when the block is
    // freed.
    p[100] = 0;  // one byte too far
    EXPECT_EQ(QX_CC_SHM_Free(&h), QX_OK);
    // "violations clear" returns the board's violation log and empties it, so each check sees only
    // its own violation.
    EXPECT_NE(b.ctl("violations clear").find("guard zone of block"), std::string::npos) << "seen when freed";

    p = u8(QX_CC_SHM_Malloc(&h, 10));
    ASSERT_NE(p, nullptr);
    uint8_t keep = p[70];
    // Byte 70 lies past the 10-byte block. The board reports the write while the block is still
    // live.
    p[70] = 0;
    EXPECT_NE(b.ctl("violations clear").find("overwritten at byte 70"), std::string::npos) << "seen while live";
    // The byte is restored so that the free reports nothing.
    p[70] = keep;
    EXPECT_EQ(QX_CC_SHM_Free(&h), QX_OK);
}

TEST(Shm, RepliesOfTheWrongShape) {
    Cpu1Board b;
    // Allocations the second CPU answers badly: no block, and nothing left behind.
    for (const char* kind : {"status", "length", "zero", "outside", "straddle"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(b.ctl(std::string("shm fault ") + kind), "ok");
        QX_CC_ShmHandle h = 0;
        EXPECT_EQ(QX_CC_SHM_Malloc(&h, 128), nullptr);
        // A refused allocation leaves the handle at 0, and the board holds no block.
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(live_blocks(b), "0");
    }

    QX_CC_ShmHandle h = 0;
    void* p = QX_CC_SHM_Malloc(&h, 128);
    ASSERT_NE(p, nullptr);
    uint8_t info[QX_CC_SHM_INFO_SIZE];
    struct Call {
        const char* name;
        const char* fault;
        std::function<bool()> refused;
    } calls[] = {
        {"an address of 8 bytes", "fault length 8", [&] { return QX_CC_SHM_GetAddr(&h) == nullptr; }},
        {"an address with status 1", "fault status 1", [&] { return QX_CC_SHM_GetAddr(&h) == nullptr; }},
        {"a free with status 1", "fault status 1", [&] { return QX_CC_SHM_Free(&h) == QX_ERR_BAD_MESSAGE; }},
        {"a free of 4 bytes", "fault length 4", [&] { return QX_CC_SHM_Free(&h) == QX_ERR_BAD_MESSAGE; }},
        {"a release with status 1", "fault status 1", [&] { return QX_CC_SHM_Release(p) == QX_ERR_BAD_MESSAGE; }},
        {"information of 20 bytes", "fault length 20", [&] { return QX_CC_SHM_GetInfo(info) == QX_ERR_BAD_MESSAGE; }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(b.ctl(c.fault), "ok");
        EXPECT_TRUE(c.refused());
        // A free or release that was refused here did free the block there.
        if (live_blocks(b) == "0") p = QX_CC_SHM_Malloc(&(h = 0), 128);
    }
    // By now the board answers normally, so the last block frees cleanly.
    EXPECT_EQ(QX_CC_SHM_Free(&h), QX_OK);
    EXPECT_EQ(live_blocks(b), "0");
}

// Written through one view, seen by the second CPU at the right offset and
// through the other view; with a strict cache only after the cache requests.
TEST(Shm, CrossViewAliasing) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict cache" : "coherent views");
        Cpu1Board::Options opt;
        // The window is made 4 MiB for this board.
        opt.overrides.set("shm_size", "0x400000");
        opt.overrides.set("shm_strict_cache", strict ? "1" : "0");
        Cpu1Board b(opt);
        const uint32_t size = QX_CC_SHM_GetSize();
        QX_CC_ShmHandle h = 0;
        auto* p = u8(QX_CC_SHM_Malloc(&h, 256));
        ASSERT_NE(p, nullptr);
        // q is the same block seen through the cached view.
        auto* q = u8(QX_CC_SHM_Shm0ToShm1(p));
        ASSERT_NE(q, nullptr);

        const Bytes one = pattern(256, 1), two = pattern(256, 2);
        std::memcpy(p, one.data(), one.size());
        // The board reads bytes written through the uncached view at once.
        EXPECT_EQ(cpu1_reads(b, p, 256), hex_of(one.data(), 256));
        // In the coherent setting the cached view already shows the bytes. With the strict cache
        // it shows them only after an invalidate.
        EXPECT_EQ(hex_of(q, 256) == hex_of(one.data(), 256), !strict) << "before an invalidate";
        EXPECT_EQ(QX_CC_SHM_CacheInvalidate(q, 256), QX_OK);
        EXPECT_EQ(hex_of(q, 256), hex_of(one.data(), 256));

        // Bytes written through the cached view reach the board, and the uncached view, only after
        // a clean when the cache is strict.
        std::memcpy(q, two.data(), two.size());
        EXPECT_EQ(cpu1_reads(b, p, 256) == hex_of(two.data(), 256), !strict) << "before a clean";
        EXPECT_EQ(QX_CC_SHM_CacheClean(q, 256), QX_OK);
        EXPECT_EQ(cpu1_reads(b, p, 256), hex_of(two.data(), 256));
        EXPECT_EQ(hex_of(p, 256), hex_of(two.data(), 256));
        EXPECT_EQ(QX_CC_SHM_CacheFlush(q, 256), QX_OK);

        // The whole range must lie in the cached view.
        auto* bk = u8(QX_CC_SHM_GetCachedBase());
        // The number of bytes from q to the end of the cached view.
        uint32_t toEnd = static_cast<uint32_t>(bk + size - q);
        struct Range {
            const char* name;
            void* address;
            uint32_t length;
            QX_Status want;
        } ranges[] = {
            {"an address of the uncached view", p, 16, QX_ERR_FAILED},
            {"up to the end", q, toEnd, QX_OK},
            {"one byte past the end", q, toEnd + 1, QX_ERR_FAILED},
            {"a length that wraps", q, 0xFFFFFFFF, QX_ERR_FAILED},
            {"the end itself", bk + size, 0, QX_ERR_FAILED},
            {"the last byte", bk + size - 1, 1, QX_OK},
        };
        for (const Range& r : ranges) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(QX_CC_SHM_CacheInvalidate(r.address, r.length), r.want);
            // Clean and flush run only on the rows that must be refused, for the reason in the
            // parenthesis.
            if (r.want != QX_OK) {  // (a clean of memory one does not own writes stale bytes back)
                EXPECT_EQ(QX_CC_SHM_CacheClean(r.address, r.length), r.want);
                EXPECT_EQ(QX_CC_SHM_CacheFlush(r.address, r.length), r.want);
            }
        }
        EXPECT_EQ(QX_CC_SHM_Free(&h), QX_OK);
    }
}

// Atomic because the handler runs on server threads while the test reads the count.
std::atomic<int> g_echoCalls{0};

int echo(uint16_t* status, void*, uint8_t*, int) {
    ++g_echoCalls;
    *status = 0;
    // Leaving the buffer and length as they are sends the parameters back as the reply.
    return 0;  // the parameters are the reply
}

// Parameters above 100 bytes go through a shared block, in both directions.
TEST(Shm, LargeRemoteCallParameters) {
    for (Cpu1Board::Mode mode : {Cpu1Board::InProcess, Cpu1Board::Process}) {
        SCOPED_TRACE(mode == Cpu1Board::Process ? "qx-cpu1 as a process" : "in this process");
        Cpu1Board b(mode);
        ASSERT_EQ(b.ctl("service " + hexnum(kTestService)), "ok");
        // Every size is above the 100-byte inline limit, so the parameters go through a window
        // block.
        for (size_t n : {101u, 200u, 255u}) {
            SCOPED_TRACE(n);
            Bytes buf = pattern(n, 3);
            uint8_t length = static_cast<uint8_t>(n);
            uint16_t status = 0xEEEE;
            EXPECT_EQ(QX_CC_RPC_Call(kTestService, 1, buf.data(), &length, &status, 5000000000ull), QX_OK);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(length, n);
            // The echo gives the same bytes back in the caller's buffer.
            EXPECT_EQ(buf, pattern(n, 3));
        }
        // A reply that does not fit the block.
        Bytes buf(101, 0);
        // Function 2 is asked for 150 bytes, more than the 101-byte block can hold.
        buf[0] = 150;  // function 2: 150 pattern bytes
        uint8_t length = 101;
        uint16_t status = 0;
        EXPECT_EQ(QX_CC_RPC_Call(kTestService, 2, buf.data(), &length, &status, 5000000000ull), QX_OK);
        // The reply is refused with no bytes, and the block is still returned, as live_blocks
        // shows.
        EXPECT_EQ(status, QX_CC_RPC_STATUS_FAILED);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(live_blocks(b), "0");

        // From the second CPU to a server here.
        static const QX_CC_RpcFuncEntry table[] = {{1, echo}, {QX_CC_RPC_TABLE_END, nullptr}};
        QX_CC_RpcServer srv = nullptr;
        ASSERT_EQ(QX_CC_RPC_CreateServer(&srv, QX_CC_SERVICE_NEW, table), QX_OK);
        const Bytes p = pattern(200, 9);
        // The board sends 200 bytes to this process's server and gets the same 200 back.
        EXPECT_EQ(b.ctl("call " + hexnum(QX_CC_RPC_GetServiceId(srv)) + " 1 " + hex_of(p.data(), p.size())),
                  "ok 0 200 " + hex_of(p.data(), p.size()));
        EXPECT_EQ(live_blocks(b), "0");

        // A block whose claimed length runs past the end of the window is
        // refused before the handler sees it.
        static const qx::cc::RpcShmOps* real = qx::cc::shm_rpc_ops();
        static const qx::cc::RpcShmOps nearEnd = {
            real->malloc,
            [](uint32_t* handle) -> void* {
                // Any handle that resolves is moved to 16 bytes before the end of the window, so a
                // 200-byte block would run past it.
                return real->getAddr(handle) ? static_cast<uint8_t*>(QX_CC_SHM_GetUncachedBase()) +
                                                   QX_CC_SHM_GetSize() - 16
                                             : nullptr;
            },
            real->free, real->holds};
        g_echoCalls = 0;
        qx::cc::set_rpc_shm_ops(&nearEnd);
        std::string reply = b.ctl("call " + hexnum(QX_CC_RPC_GetServiceId(srv)) + " 1 " + hex_of(p.data(), p.size()));
        // The real operations are put back before any check.
        qx::cc::set_rpc_shm_ops(real);
        // The reply starts with "ok" followed by the failed status.
        EXPECT_EQ(reply.rfind("ok " + std::to_string(QX_CC_RPC_STATUS_FAILED) + " ", 0), 0u) << reply;
        // The handler was never entered.
        EXPECT_EQ(g_echoCalls.load(), 0);
        // The block the board made for the call was still returned.
        EXPECT_EQ(live_blocks(b), "0");
        EXPECT_EQ(QX_CC_RPC_DestroyServer(&srv), QX_OK);
    }
}

}  // namespace
