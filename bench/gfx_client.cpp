// The graphics client against the simulated second CPU (qx-cpu1, a process of
// its own):
//  1. a waited no-op (GfxFlush with wait) against the 4-byte remote call of
//     bench_rpc_roundtrip (goal: at most 2x);
//  2. an unwaited 4-point GfxFillPolygon against bare pushes of the same
//     packets into a ring in the window (goal: at most 1.5x), and the heap
//     allocations per command (goal: none);
//  3. GfxOpen with the 4 MB Droid font as system font against no font (goal:
//     at most 1.2x).
//
//   bench_gfx_client [ROUNDS]      (a release build gives the real figures)
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "bench_board.h"
#include "gfx/GfxAgent.h"
#include "gfx/gfx_internal.h"
#include "multicpu/qx_cc.h"
#include "osal/byte_order.h"

namespace {

std::atomic<uint64_t> g_news{0};

using Clock = std::chrono::steady_clock;
constexpr const char* kDroid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

bool rpc4() {
    uint8_t params[4] = {1, 2, 3, 4};
    uint8_t length = 4;
    uint16_t status = 0;
    return QX_CC_RPC_Call(0x7001, 1, params, &length, &status, 5000000000ull) == QX_OK && status == 0;
}

void fail(const char* what) {
    std::fprintf(stderr, "bench_gfx_client: %s failed\n", what);
    std::exit(1);
}

}  // namespace

// The replacements below pair malloc with free; at -O2 GCC inlines them and
// takes the pairing for new with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    g_news.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (rounds < 20) rounds = 20;
    qxbench::Board board({{"shm_size", "0x4000000"}});
    if (!board.up()) return 1;
    board.ctl("service 0x7001");
    if (!board.start_osal()) return 1;
    setenv("QXGFX_SYS_FONT", "NULL", 1);

    uint32_t s = 0, layer = 0, pen = 0, brush = 0;
    if (GfxOpen(nullptr, 3, "LAYER2", &s) || GfxCreateLayer(s, 80, 0, 0x02D001E0, 0, 1, nullptr, 0, &layer) ||
        GfxCreatePen(s, 1, 0xFFFFFF00, &pen) || GfxCreateSolidBrush(s, 0xFFFFFF00, &brush))
        fail("the session");

    // 1. Waited no-op against the bare remote call, alternating batches.
    std::vector<double> flush, call;
    for (int i = 0; i < 200; ++i) GfxFlush(s, 1), rpc4();
    for (int done = 0; done < rounds; done += 100) {
        for (int i = 0; i < 100; ++i) {
            auto t0 = Clock::now();
            if (GfxFlush(s, 1) != QX_OK) fail("GfxFlush");
            flush.push_back(us_since(t0));
        }
        for (int i = 0; i < 100; ++i) {
            auto t0 = Clock::now();
            if (!rpc4()) fail("the remote call");
            call.push_back(us_since(t0));
        }
    }

    // 2. Unwaited polygons: batches that fit the ring, then a waited flush (not timed).
    uint32_t pts[4] = {GFX_POINT(10, 10), GFX_POINT(20, 10), GFX_POINT(20, 20), GFX_POINT(10, 20)};
    constexpr int kBatch = 250;  // 250 packets of 60 bytes fit the ring
    QX_CC_ShmHandle ringHandle = 0;
    auto* ring = static_cast<uint8_t*>(QX_CC_SHM_Malloc(&ringHandle, gfx::kRingBlockSize));
    if (!ring) fail("the bare ring");
    std::vector<uint8_t> pkt(60, 0);
    double polyUs = 0, bareUs = 0;
    uint64_t polyCount = 0, newsDuring = 0;
    for (int done = 0; done < rounds * 5; done += kBatch) {
        GfxFlush(s, 1);
        uint64_t n0 = g_news.load();
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (GfxFillPolygon(s, layer, 4, pts, pen, brush, nullptr, nullptr) != QX_OK) fail("GfxFillPolygon");
        polyUs += us_since(t0);
        newsDuring += g_news.load() - n0;
        polyCount += kBatch;
        // The same packets pushed into a ring of the window by hand.
        qx::put_le32(ring + gfx::kRing0Read, 0);
        qx::put_le32(ring + gfx::kRing0Write, 0);
        t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            uint32_t wr = __atomic_load_n(reinterpret_cast<uint32_t*>(ring + gfx::kRing0Write), __ATOMIC_ACQUIRE);
            uint32_t rd = __atomic_load_n(reinterpret_cast<uint32_t*>(ring + gfx::kRing0Read), __ATOMIC_ACQUIRE);
            if (!gfx::ring_fits(gfx::ring_used(rd, wr), 60)) fail("the bare ring's room");
            qx::put_le16(&pkt[0], 60);
            qx::put_le16(&pkt[2], 292);
            qx::put_le32(&pkt[4], static_cast<uint32_t>(i));
            qx::put_le32(&pkt[12], s);
            qx::put_le32(&pkt[16], layer);
            qx::put_le32(&pkt[20], pen);
            qx::put_le32(&pkt[24], brush);
            qx::put_le32(&pkt[40], 4);
            for (int k = 0; k < 4; ++k) qx::put_le32(&pkt[44 + 4 * k], pts[k]);
            uint32_t pos = wr % gfx::kRingData, first = std::min<uint32_t>(60, gfx::kRingData - pos);
            memcpy(ring + gfx::kRing0Data + pos, pkt.data(), first);
            memcpy(ring + gfx::kRing0Data, pkt.data() + first, 60 - first);
            __atomic_store_n(reinterpret_cast<uint32_t*>(ring + gfx::kRing0Write), wr + 60, __ATOMIC_RELEASE);
        }
        bareUs += us_since(t0);
    }
    GfxFlush(s, 1);
    QX_CC_SHM_Free(&ringHandle);
    GfxClose(s);

    // 3. GfxOpen with the Droid font to load against no system font.
    std::vector<double> withFont, noFont;
    int opens = std::max(10, rounds / 100);
    for (int i = 0; i < opens; ++i) {
        for (int withDroid = 0; withDroid < 2; ++withDroid) {
            gfx::reset_for_test();
            board.ctl("gfx sysfont drop");
            setenv("QXGFX_SYS_FONT", withDroid ? kDroid : "NULL", 1);
            uint32_t h = 0;
            auto t0 = Clock::now();
            if (GfxOpen(nullptr, 3, "LAYER2", &h) != QX_OK) fail("GfxOpen");
            (withDroid ? withFont : noFont).push_back(us_since(t0));
            gfx::wait_sys_font_loader();
            if (withDroid && !gfx::sys_font()) fail("the Droid font's load");
            QX_CC_ShmHandle gsb = gfx::sys_font_gsb();
            GfxClose(h);
            gfx::reset_for_test();
            if (gsb) GsbFree(gsb);
        }
    }

    board.down();

    double f = median(flush), c = median(call), nf = median(noFont), wf = median(withFont);
    std::printf("waited GfxFlush:              median %.1f us\n", f);
    std::printf("remote call, 4 inline bytes:  median %.1f us\n", c);
    std::printf("ratio %.2f (goal <= 2)\n", f / c);
    std::printf("unwaited 4-point polygon:     %.3f us per command\n", polyUs / polyCount);
    std::printf("bare push into a window ring: %.3f us per packet\n", bareUs / polyCount);
    std::printf("ratio %.2f (goal <= 1.5)\n", (polyUs / polyCount) / (bareUs / polyCount));
    std::printf("heap allocations (operator new) per polygon: %.3f\n", double(newsDuring) / polyCount);
    std::printf("GfxOpen without a system font: median %.0f us\n", nf);
    std::printf("GfxOpen loading Droid (%d opens): median %.0f us\n", opens, wf);
    std::printf("ratio %.2f (goal <= 1.2)\n", wf / nf);
    return 0;
}
