// Faults of the graphics server and of the second CPU: every wait ends within
// its limit and a healthy session goes on.
#include <chrono>
#include <thread>

#include "gfx/gfx_fixture.h"

namespace qxtest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLimitMs = 400;

long ms_since(Clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

struct FaultRow {
    const char* fault;
    enum Call { Flush, Open } call;
    QX_Status rc;
    bool breaks;  // the session is unusable afterwards
};

TEST(GfxFaults, EveryFaultEndsWithinItsLimit) {
    GfxBoard b(nullptr);
    gfx::set_wait_limit_ms(kLimitMs);
    const FaultRow rows[] = {
        {"stall 150", FaultRow::Flush, QX_OK, false},
        {"stall 900", FaultRow::Flush, QX_ERR_TIMEOUT, false},
        {"delay 150", FaultRow::Flush, QX_OK, false},
        {"delay 900", FaultRow::Flush, QX_ERR_TIMEOUT, false},
        {"reply-len 8", FaultRow::Flush, QX_ERR_BAD_MESSAGE, true},
        {"reply-len 385", FaultRow::Flush, QX_ERR_BAD_MESSAGE, true},
        {"reply-len 40", FaultRow::Flush, QX_ERR_TIMEOUT, true},
        {"reply-seq", FaultRow::Flush, QX_ERR_TIMEOUT, false},
        {"reply-op", FaultRow::Flush, QX_ERR_BAD_MESSAGE, false},
        {"no-msg", FaultRow::Flush, QX_OK, false},
        {"dup-msg", FaultRow::Flush, QX_OK, false},
        {"kick-reply", FaultRow::Flush, QX_OK, false},
        {"status 5 -1", FaultRow::Open, 5, false},
        {"open-status 0x80004005", FaultRow::Open, QX_ERR_FAILED, false},
        {"open-short", FaultRow::Open, QX_ERR_BAD_MESSAGE, false},
    };
    uint32_t healthy = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "HEALTHY", &healthy), QX_OK);
    for (const FaultRow& r : rows) {
        SCOPED_TRACE(r.fault);
        uint32_t s = 0;
        if (r.call == FaultRow::Flush) {
            ASSERT_EQ(GfxOpen(nullptr, 3, "F", &s), QX_OK);
        }
        ASSERT_EQ(b.ctl(std::string("gfx fault ") + r.fault), "ok");
        auto t0 = Clock::now();
        if (r.call == FaultRow::Flush) {
            EXPECT_EQ(GfxFlush(s, 1), r.rc);
        } else {
            uint32_t h = 0x55;
            EXPECT_EQ(GfxOpen(nullptr, 3, "F", &h), r.rc);
            EXPECT_EQ(h, 0u);
        }
        EXPECT_LT(ms_since(t0), kLimitMs + 300);
        b.ctl("gfx fault clear");
        if (r.rc == QX_ERR_TIMEOUT)
            std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a held-back reply comes and goes
        if (s) {
            if (r.breaks) {
                EXPECT_NE(GfxFlush(s, 1), QX_OK);
            } else {
                EXPECT_EQ(GfxFlush(s, 1), QX_OK);
            }
            GfxClose(s);
        }
        EXPECT_EQ(GfxFlush(healthy, 1), QX_OK);
    }
    uint32_t v = 0;
    ASSERT_EQ(b.ctl("gfx fault status 7"), "ok");
    EXPECT_EQ(GfxQueryServer(0, &v), 7);
    EXPECT_EQ(GfxQueryServer(0, &v), QX_OK);
    EXPECT_EQ(v, 0x00010000u);
    EXPECT_EQ(GfxClose(healthy), QX_OK);
    EXPECT_EQ(b.ctl("gfx sessions").find("HEALTHY"), std::string::npos);
}

// Kicks answered with bytes while the command ring is full: the packets keep
// their headers (the server checks every length).
TEST(GfxFaults, KickRepliesDoNotReachQueuedPackets) {
    GfxBoard b(nullptr);
    Scene sc;
    ASSERT_EQ(sc.open(), QX_OK);
    ASSERT_EQ(b.ctl("gfx fault kick-reply -1"), "ok");
    ASSERT_EQ(b.ctl("gfx fault stall 300"), "ok");
    uint32_t pts[4] = {GFX_POINT(1, 1), GFX_POINT(9, 1), GFX_POINT(9, 9), GFX_POINT(1, 9)};
    for (int i = 0; i < 600; ++i)  // 28,800 bytes: the ring fills while the server stalls
        ASSERT_EQ(GfxFillPolygon(sc.s, sc.layer, 4, pts, sc.pen, sc.brush, nullptr, nullptr), QX_OK) << i;
    EXPECT_EQ(GfxFlush(sc.s, 1), QX_OK);
    b.ctl("gfx fault clear");
    EXPECT_EQ(GfxClose(sc.s), QX_OK);
}

// The second CPU goes away while a command waits.
TEST(GfxFaults, SecondCpuStoppedMidWait) {
    GfxBoard b(nullptr);
    gfx::set_wait_limit_ms(kLimitMs);
    uint32_t s = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "X", &s), QX_OK);
    ASSERT_EQ(b.ctl("gfx fault stall 5000"), "ok");
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        b.cpu1().stopCpu1();
    });
    auto t0 = Clock::now();
    EXPECT_EQ(GfxFlush(s, 1), QX_ERR_TIMEOUT);
    // Ended by the wait limit, well before the stall would have let it go; the
    // margin allows for a loaded machine.
    EXPECT_LT(ms_since(t0), kLimitMs + 2500);
    stopper.join();
    t0 = Clock::now();
    EXPECT_NE(GfxClose(s), QX_OK);
    EXPECT_LT(ms_since(t0), 25000);
    EXPECT_EQ(GfxFlush(s, 1), QX_ERR_BAD_ARGUMENT);  // closed on this side all the same
}

}  // namespace
}  // namespace qxtest
