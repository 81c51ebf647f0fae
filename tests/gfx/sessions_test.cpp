// Several waiters on sessions that share the reply hints, commands and direct
// calls that meet the session's close, and event-51 notices through the
// presentation engine's event channel.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "gfx/gfx_fixture.h"
#include "pe/pe_agent.h"
#include "support/capture.h"

namespace qxtest {
namespace {

TEST(GfxSessions, WaitersShareRepliesWithLostAndDoubledMessages) {
    GfxBoard b(nullptr);
    uint32_t a = 0, c = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "A", &a), QX_OK);
    ASSERT_EQ(GfxOpen(nullptr, 3, "C", &c), QX_OK);
    ASSERT_EQ(b.ctl("gfx fault no-msg 40"), "ok");
    std::atomic<int> failures{0};
    auto worker = [&](uint32_t s, int n) {
        uint32_t pen = 0, word = 0;
        for (int i = 0; i < n; ++i) {
            if (GfxFlush(s, 1) != QX_OK) ++failures;
            if (GfxCreatePen(s, 1, 0xFF000000u | static_cast<uint32_t>(i), &pen) != QX_OK) ++failures;
            if (GfxQueryOp273(s, pen, 1, &word) != QX_OK) ++failures;
        }
    };
    std::thread t1(worker, a, 60), t2(worker, a, 60), t3(worker, a, 60), t4(worker, c, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b.ctl("gfx fault dup-msg 40");
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(GfxClose(a), QX_OK);
    EXPECT_EQ(GfxClose(c), QX_OK);
}

// A close waits for the commands that run on its session; they end first.
TEST(GfxSessions, CloseWaitsForCommandsInFlight) {
    GfxBoard b(nullptr);
    uint32_t s = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "A", &s), QX_OK);
    ASSERT_EQ(b.ctl("gfx fault delay 300"), "ok");
    QX_Status flush = -1;
    std::thread t([&] { flush = GfxFlush(s, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(GfxClose(s), QX_OK);
    t.join();
    EXPECT_EQ(flush, QX_OK);
    EXPECT_EQ(GfxFlush(s, 1), QX_ERR_BAD_ARGUMENT);
}

// A direct call holds the command-buffer pool for its whole length: the last
// session closes while the call waits for its reply, which still lands in the
// call's own buffer. Were the pool freed at the close, a new session's pool
// could take its memory, and the late reply would be written into a buffer
// handed out since (here the test's).
TEST(GfxSessions, DirectCallHoldsThePoolAcrossTheLastClose) {
    GfxBoard b(nullptr);
    uint32_t s = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "A", &s), QX_OK);
    std::string ret(96, 'A');  // 48 bytes of 0xAA
    ASSERT_EQ(b.ctl("gfx property 4 " + ret), "ok");
    ASSERT_EQ(b.ctl("fault delay 600000"), "ok");  // the call's reply is held until the flush below
    uint8_t rec[48] = {};
    QX_Status rc = -1;
    std::thread call([&] { rc = GfxProperty(0x1234, 0, 4, rec, 1); });
    EXPECT_TRUE(b.journaled("call 3: 34120000"));
    EXPECT_EQ(GfxClose(s), QX_OK);
    EXPECT_EQ(GfxOpen(nullptr, 3, "B", &s), QX_OK);
    GfxCmdBuf* mine = nullptr;
    EXPECT_EQ(GfxCmdBufGet(&mine), QX_OK);
    if (mine) memset(mine->bytes, 0x55, sizeof mine->bytes);
    EXPECT_EQ(b.ctl("flush"), "ok");
    call.join();
    EXPECT_EQ(rc, QX_OK);
    EXPECT_EQ(rec[0], 0xAA);
    EXPECT_EQ(rec[47], 0xAA);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(std::count(mine->bytes, mine->bytes + sizeof mine->bytes, 0x55), static_cast<std::ptrdiff_t>(sizeof mine->bytes));
    EXPECT_EQ(GfxCmdBufPut(mine), QX_OK);
    EXPECT_EQ(GfxClose(s), QX_OK);
}

// A command that outlasts the close's wait is given up, and the session goes
// all the same: nothing of it stays (record, queues, pool reference).
TEST(GfxSessions, CloseGivesUpACommandThatOutlastsIt) {
    GfxBoard b(nullptr);
    uint32_t s = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "A", &s), QX_OK);
    ASSERT_EQ(b.ctl("gfx fault stall 30000"), "ok");
    gfx::set_wait_limit_ms(20000);
    QX_Status flush = -1;
    auto t0 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    std::thread t([&] {
        flush = GfxFlush(s, 1);
        took = std::chrono::steady_clock::now() - t0;
    });
    ASSERT_TRUE(b.journaled("call 5: "));  // the flush waits for its reply
    gfx::set_wait_limit_ms(100);            // the close waits a few tenths of a second for it
    EXPECT_EQ(GfxClose(s), QX_ERR_ABORTED);
    t.join();
    EXPECT_EQ(flush, QX_ERR_ABORTED);
    EXPECT_LT(took, std::chrono::seconds(15));  // well before its own limit
    EXPECT_EQ(GfxFlush(s, 1), QX_ERR_BAD_ARGUMENT);
    GfxCmdBuf* buf = nullptr;
    EXPECT_EQ(GfxCmdBufGet(&buf), QX_ERR_FULL);
    b.ctl("gfx fault clear");
}

// A command that outlasts the close's wait and then the limit of a call once
// more (its own limit lies further ahead) keeps the session's record until it
// ends; the close returns without it.
TEST(GfxSessions, CloseReturnsWhileACommandOutlastsIt) {
    GfxBoard b(nullptr);
    uint32_t s = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "A", &s), QX_OK);
    gfx::set_wait_limit_ms(600000);
    ASSERT_EQ(b.ctl("fault delay 600000"), "ok");  // the command's reply is held until the flush below
    GfxSharedImage img{};
    QX_Status made = -1;
    std::thread command([&] { made = GfxCreateSharedImage(s, 8, 8, 0, &img); });
    EXPECT_TRUE(b.journaled("call 8: "));
    gfx::set_wait_limit_ms(100);  // the close waits a second and a half for it
    std::atomic<bool> closed{false};
    QX_Status close = -1;
    std::thread closer([&] {
        close = GfxClose(s);
        closed = true;
    });
    EXPECT_TRUE(GfxBoard::wait_for([&] { return closed.load(); }, 30000));  // watchdog
    EXPECT_EQ(b.ctl("flush"), "ok");
    closer.join();
    command.join();
    EXPECT_EQ(close, QX_ERR_ABORTED);
    EXPECT_EQ(GfxFlush(s, 1), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(made, QX_OK);  // the server answered it, late
    if (made == QX_OK) {
        EXPECT_EQ(GfxReleaseSharedImage(&img), QX_OK);
    }
}

std::string fmt_notice(uint32_t s, uint32_t cb) {
    return "gfx notice " + std::to_string(s) + " " + std::to_string(cb) + " 11 22 33 44";
}

struct Seen {
    std::mutex lock;
    std::vector<std::array<uint32_t, 4>> calls;
};
Seen g_seen;
void on_notice(uint32_t a1, uint32_t a3, uint32_t a2, uint32_t a4) {
    std::lock_guard<std::mutex> g(g_seen.lock);
    g_seen.calls.push_back({a1, a3, a2, a4});
}
size_t seen_count() {
    std::lock_guard<std::mutex> g(g_seen.lock);
    return g_seen.calls.size();
}
// The event thread may call on_notice at any time: every look goes under the lock.
std::vector<std::array<uint32_t, 4>> seen_calls(bool clear = false) {
    std::lock_guard<std::mutex> g(g_seen.lock);
    auto calls = g_seen.calls;
    if (clear) g_seen.calls.clear();
    return calls;
}

TEST(GfxSessions, EventNoticesReachTheirSessionOnly) {
    GfxBoard b(nullptr);
    QX_PE_Context pe = nullptr;
    ASSERT_EQ(QX_PE_Init(&pe), QX_OK);
    uint32_t a = 0, c = 0, token = 0;
    ASSERT_EQ(GfxOpen(pe, 3, "A", &a), QX_OK);
    ASSERT_EQ(GfxOpen(pe, 3, "C", &c), QX_OK);
    ASSERT_EQ(GfxRegisterNotify(on_notice, &token), QX_OK);
    seen_calls(true);
    auto notice = [&](uint32_t s, uint32_t cb) {
        return b.ctl(fmt_notice(s, cb));
    };
    // 0 and a value never registered change nothing.
    ASSERT_EQ(notice(a, 0), "ok");
    ASSERT_EQ(notice(a, 0x1234), "ok");
    ASSERT_EQ(notice(a, token), "ok");
    ASSERT_TRUE(GfxBoard::wait_for([] { return seen_count() >= 1; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(seen_count(), 1u);
    EXPECT_EQ(seen_calls()[0], (std::array<uint32_t, 4>{11, 33, 22, 44}));  // A1, A3, A2, A4

    // Closing one session leaves the other's registration.
    ASSERT_EQ(GfxClose(a), QX_OK);
    ASSERT_EQ(notice(a, token), "ok");
    ASSERT_EQ(notice(c, token), "ok");
    ASSERT_TRUE(GfxBoard::wait_for([] { return seen_count() >= 2; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen_count(), 2u);
    EXPECT_EQ(GfxUnregisterNotify(on_notice), QX_OK);
    EXPECT_EQ(GfxClose(c), QX_OK);
    EXPECT_EQ(QX_PE_Close(pe), QX_OK);
}

}  // namespace
}  // namespace qxtest
