// Pixels through blocks of the window against the simulated second CPU
// (qx-cpu1, a process of its own): GfxWritePixels (waited) and GfxReadPixels of
// 720 x 480 ARGB against a bare memcpy of the same bytes into a block of the
// window (goal: at most 2x that plus one round trip, a waited GfxFlush). The
// allocator's calls that each command makes (a block's allocation and free) are
// shown apart.
//
//   bench_gfx_pixels [ROUNDS]      (a release build gives the real figures)
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_board.h"
#include "gfx/GfxAgent.h"
#include "gfx/gfx_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}
double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

void fail(const char* what) {
    std::fprintf(stderr, "bench_gfx_pixels: %s failed\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    if (rounds < 5) rounds = 5;
    qxbench::Board board({{"shm_size", "0x4000000"}});
    if (!board.up() || !board.start_osal()) return 1;
    setenv("QXGFX_SYS_FONT", "NULL", 1);

    uint32_t s = 0, layer = 0;
    if (GfxOpen(nullptr, 3, "LAYER2", &s) || GfxCreateLayer(s, 80, 0, 0x02D001E0, 0, 1, nullptr, 0, &layer))
        fail("the session");
    constexpr uint32_t kW = 720, kH = 480, kPitch = kW * 4, kBytes = kPitch * kH;
    std::vector<uint8_t> src(kBytes), dst(kBytes);
    for (uint32_t i = 0; i < kBytes; ++i) src[i] = static_cast<uint8_t>(i * 7);
    GfxRect all{0, 0, kW, kH};
    QX_CC_ShmHandle h = 0;
    auto* block = static_cast<uint8_t*>(QX_Gfx_ShmAlloc(&h, kBytes + 32));
    if (!block) fail("the bare block");

    std::vector<double> write, read, bare, trip, allocFree;
    for (int i = 0; i < 3; ++i) GfxWritePixels(s, layer, 0, kPitch, &all, src.data(), 1);
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        if (GfxWritePixels(s, layer, 0, kPitch, &all, src.data(), 1) != QX_OK) fail("GfxWritePixels");
        write.push_back(us_since(t0));
        t0 = Clock::now();
        if (GfxReadPixels(s, layer, &all, kPitch, dst.data(), dst.size()) != QX_OK) fail("GfxReadPixels");
        read.push_back(us_since(t0));
        t0 = Clock::now();
        memcpy(block + 32, src.data(), kBytes);
        __asm__ volatile("" : : "r"(block) : "memory");
        bare.push_back(us_since(t0));
        t0 = Clock::now();
        if (GfxFlush(s, 1) != QX_OK) fail("GfxFlush");
        trip.push_back(us_since(t0));
        t0 = Clock::now();
        QX_CC_ShmHandle one = 0;
        if (!QX_Gfx_ShmAlloc(&one, kBytes + 32) || QX_Gfx_ShmFree(&one) != QX_OK) fail("a block's allocation");
        allocFree.push_back(us_since(t0));
    }
    if (memcmp(src.data(), dst.data(), kBytes) != 0) fail("the read back");
    QX_Gfx_ShmFree(&h);
    GfxClose(s);
    board.down();

    double w = median(write), rd = median(read), b = median(bare), t = median(trip);
    std::printf("GfxWritePixels 720x480 ARGB (waited): median %.0f us\n", w);
    std::printf("GfxReadPixels 720x480 ARGB:           median %.0f us\n", rd);
    std::printf("memcpy of %u bytes into a block:   median %.0f us\n", kBytes, b);
    std::printf("round trip (waited GfxFlush):         median %.0f us\n", t);
    std::printf("allocation and free of a block:       median %.0f us (part of both, not of the goal)\n",
                median(allocFree));
    std::printf("write / (2 x memcpy + round trip): %.2f (goal <= 1)\n", w / (2 * b + t));
    std::printf("read  / (2 x memcpy + round trip): %.2f (goal <= 1)\n", rd / (2 * b + t));
    return 0;
}
