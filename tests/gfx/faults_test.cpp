// Faults of the graphics server and of the second CPU: every wait ends within
// its limit and a healthy session goes on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "gfx/gfx_fixture.h"
#include "osal/byte_order.h"
#include "sim/cpu1/gfx_server.h"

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

// A waited command has one limit for all its waits: here the kick's answer is
// held back by the second CPU and the reply never comes.
TEST(GfxFaults, OneLimitForTheKickAndTheReply) {
    GfxBoard b(nullptr);
    constexpr int kLimit = 1500;
    gfx::set_wait_limit_ms(kLimit);
    uint32_t s = 0;
    ASSERT_EQ(GfxOpen(nullptr, 3, "X", &s), QX_OK);
    ASSERT_EQ(b.ctl("gfx fault stall 10000"), "ok");
    ASSERT_EQ(b.ctl("fault delay 10000"), "ok");
    auto t0 = Clock::now();
    EXPECT_EQ(GfxFlush(s, 1), QX_ERR_TIMEOUT);
    EXPECT_LT(ms_since(t0), kLimit + 900);  // two limits in a row would be 3000
    b.ctl("fault clear");
    b.ctl("flush");
    b.ctl("gfx fault clear");
    EXPECT_EQ(GfxFlush(s, 1), QX_OK);
    EXPECT_EQ(GfxClose(s), QX_OK);
}

// An open that the runtime refuses (no queue id for the replies, no graphics
// server) answers the client's own code, and no handle.
TEST(GfxFaults, RefusedOpenAnswersAStatus) {
    GfxBoard b(nullptr);
    for (const char* fault : {"fault refuse-service", "unservice 0x800001"}) {
        SCOPED_TRACE(fault);
        ASSERT_EQ(b.ctl(fault), "ok");
        uint32_t h = 0x55;
        EXPECT_EQ(GfxOpen(nullptr, 3, "F", &h), QX_ERR_FAILED);
        EXPECT_EQ(h, 0u);
    }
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

// The second CPU's loop on a thread of its own, which goes on after the
// graphics server has stopped and runs what the server posted to it; it can be
// held so that posted jobs wait.
class LoopHost {
public:
    std::vector<uint8_t> window = std::vector<uint8_t>(1 << 16, 0);
    std::atomic<int> frees{0}, messages{0};

    LoopHost() : loop_([this] { run(); }) {}
    ~LoopHost() {
        {
            std::lock_guard<std::mutex> g(m_);
            quit_ = true;
        }
        cv_.notify_all();
        loop_.join();
    }
    qxsim::cpu1::GfxHost host(const std::string& dir) {
        qxsim::cpu1::GfxHost h;
        h.dir = dir;
        h.window = window.data();
        h.windowSize = static_cast<uint32_t>(window.size());
        h.pollMs = 1;
        h.alloc = [](uint32_t, uint32_t* handle, uint32_t* offset) {
            *handle = 0x41;
            *offset = 0;
            return true;
        };
        h.free = [this](uint32_t) { ++frees; };
        h.find = [](uint32_t, uint32_t*, uint32_t*) { return false; };
        h.queue_exists = [](uint32_t) { return true; };
        h.send_msg = [this](uint32_t, uint32_t, uint32_t, uint32_t) { ++messages; };
        h.post = [this](std::function<void()> fn) {
            std::lock_guard<std::mutex> g(m_);
            jobs_.push_back(std::move(fn));
            cv_.notify_all();
        };
        h.violation = [](const std::string& v) { ADD_FAILURE() << v; };
        h.post_event = [](uint32_t, uint16_t, const qxsim::cpu1::Bytes&) { return false; };
        return h;
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> g(m_);
        held_ = on;
        cv_.notify_all();
    }
    // Waits (bounded) until every posted job has run.
    bool drained() {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(5), [this] { return jobs_.empty() && !running_; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [this] { return quit_ || (!held_ && !jobs_.empty()); });
            if (quit_) return;
            auto fn = std::move(jobs_.front());
            jobs_.pop_front();
            running_ = true;
            g.unlock();
            fn();
            fn = nullptr;
            g.lock();
            running_ = false;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool held_ = false, quit_ = false, running_ = false;
    std::thread loop_;
};

uint32_t ring_word(const uint8_t* p) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE);
}
void set_ring_word(uint8_t* p, uint32_t v) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELEASE);
}

// A session closes while the server stops: the jobs the server posted for the
// loop (the reply message, the ring block's free) run before it stops or not
// at all, however the two race; the block is freed at most once.
TEST(GfxFaults, CloseRacingTheServerStop) {
    TempDir dir;
    LoopHost loop;
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        loop.frees = 0;
        loop.messages = 0;
        bool held = i % 2 == 0;  // the loop is busy while the server stops
        loop.hold(held);
        auto server = std::make_unique<qxsim::cpu1::GfxServer>(loop.host(dir.path()));
        qxsim::cpu1::Bytes open = {0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'X', 0, 0, 0, 0, 0, 0, 0};
        qxsim::cpu1::Answer a = server->call(2, open);
        ASSERT_EQ(a.reply.size(), 20u);
        uint32_t handle = qx::get_le32(&a.reply[8]);
        uint8_t* ring = loop.window.data();
        uint8_t close[16] = {};
        qx::put_le16(close, 16);
        qx::put_le16(close + 2, 258 | 0x8000);
        qx::put_le32(close + 4, 1);
        qx::put_le32(close + 12, handle);
        std::memcpy(ring + gfx::kRing0Data, close, sizeof close);
        set_ring_word(ring + gfx::kRing0Write, 16);
        ASSERT_TRUE(GfxBoard::wait_for([&] { return ring_word(ring + gfx::kRing1Write) != 0; }, 5000));
        // The reply is read: the block is freed on one of the next passes.
        set_ring_word(ring + gfx::kRing1Read, ring_word(ring + gfx::kRing1Write));
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 5)));
        server.reset();
        loop.hold(false);
        ASSERT_TRUE(loop.drained());
        EXPECT_LE(loop.frees.load(), 1);
        EXPECT_LE(loop.messages.load(), 1);
        if (held) {
            EXPECT_EQ(loop.frees.load(), 0);
            EXPECT_EQ(loop.messages.load(), 0);
        }
        std::memset(ring, 0, 32800);
    }
}

// The same race on a whole second CPU: a session closes while it stops.
TEST(GfxFaults, CloseRacingTheSecondCpuStop) {
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        GfxBoard b(nullptr);
        gfx::set_wait_limit_ms(kLimitMs);
        uint32_t s = 0;
        ASSERT_EQ(GfxOpen(nullptr, 3, "X", &s), QX_OK);
        ASSERT_EQ(GfxFlush(s, 1), QX_OK);
        auto t0 = Clock::now();
        long closeMs = 0;
        std::thread closer([&] {
            GfxClose(s);
            closeMs = ms_since(t0);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(400 * (i % 4)));
        auto t1 = Clock::now();
        b.cpu1().stopCpu1();
        EXPECT_LT(ms_since(t1), 2500);
        closer.join();
        EXPECT_LT(closeMs, kLimitMs + 2500);
        EXPECT_EQ(GfxFlush(s, 1), QX_ERR_BAD_ARGUMENT);
    }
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
