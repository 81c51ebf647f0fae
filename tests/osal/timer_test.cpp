/*
 * Exercises the OS layer's timer API end to end on real threads and the steady clock. Recorder is
 * the callback argument: the timer thread stamps each call under its mutex and signals its
 * condition variable, and the test thread waits on that with a time limit before comparing stamps
 * with ms_between against tolerances. TestTimer creates one timer per test and stops and destroys
 * it on scope exit, so a failed assertion cannot leave a timer running. Every test runs inside the
 * Timer fixture, whose board member spans the whole test body.
 */
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osal/qx_timer.h"
#include "osal/timer_internal.h"
#include "support/osal_fixture.h"
#include "support/threads.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

// Records when the callback ran; the first call can be made slow.
struct Recorder {
    // Guards calls and firstCallEnded, which the timer thread writes and the test thread reads.
    std::mutex m;
    std::condition_variable cv;
    // Entry times of every callback, in the order the calls began; its size is the call count.
    std::vector<Clock::time_point> calls;
    // Zero turns the delay off. A positive value makes only the first callback sleep that long, so
    // later expiries fall due while it runs.
    Clock::duration firstCallTakes{0};
    // Stamped when the slow first call returns. It stays at the clock's epoch when firstCallTakes
    // is zero.
    Clock::time_point firstCallEnded{};

    // Static with a void* argument to match the timer's C callback type; arg must point to a
    // Recorder that lives as long as the timer can fire.
    static void callback(void* arg) {
        auto* r = static_cast<Recorder*>(arg);
        // Stamped before taking the lock, so waiting for the mutex does not shift the recorded
        // time.
        Clock::time_point now = Clock::now();
        bool first;
        {
            std::lock_guard<std::mutex> lock(r->m);
            r->calls.push_back(now);
            // Decided under the same lock as the push, so exactly one call sees a size of 1.
            first = r->calls.size() == 1;
        }
        if (first && r->firstCallTakes.count() > 0) {
            // The sleep runs outside the lock, on the timer's own thread. The test can still call
            // count(), while the timer's next calls wait until this one returns.
            std::this_thread::sleep_for(r->firstCallTakes);
            std::lock_guard<std::mutex> lock(r->m);
            r->firstCallEnded = Clock::now();
        }
        // Sent after every call, the slow one included, so a waiting wait_for rechecks its
        // predicate.
        r->cv.notify_all();
    }

    // Waits (bounded) until n calls were made; the calls so far.
    std::vector<Clock::time_point> wait_for(size_t n, Clock::duration limit = 3s) {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers spurious wakeups. On timeout the wait simply ends, so callers must
        // check the size of what comes back.
        cv.wait_for(lock, limit, [&] { return calls.size() >= n; });
        // Copied while the lock is held, so later calls do not change what the caller inspects.
        return calls;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return calls.size();
    }
};

// Fractional milliseconds from a to b; negative when b comes first.
double ms_between(Clock::time_point a, Clock::time_point b) { return Ms(b - a).count(); }

// A timer for one test, destroyed (stopped first) at the end.
struct TestTimer {
    // Stays nullptr if creation failed, which the destructor checks before using it.
    QX_OSAL_Timer t = nullptr;
    TestTimer(uint32_t periodMs, Recorder* r) {
        // A failure is recorded without ending the test; the destructor then finds t as Create
        // left it.
        EXPECT_EQ(QX_OSAL_Timer_Create(&t, periodMs, Recorder::callback, r), QX_OK);
    }
    ~TestTimer() {
        if (t == nullptr) return;
        // The result is ignored, since a timer that is not running answers QX_ERR_NOT_READY here.
        // Destroy is refused for a running timer, so Stop must come first.
        QX_OSAL_Timer_Stop(&t);
        EXPECT_EQ(QX_OSAL_Timer_Destroy(&t), QX_OK);
    }
};

// Create and Reset refuse a null callback, so timers whose calls go unobserved get this one.
void noop(void*) {}

}  // namespace

// Timers are tasks of a started OS layer.
class Timer : public ::testing::Test {
    // Built before and destroyed after each test body, around every timer the test creates.
    qxtest::OsalBoard osal_;
};

// Fixed rate: call k comes k periods after the start, never earlier.
TEST_F(Timer, FirstCallAfterOnePeriodThenEveryPeriod) {
    // Call k, counting from 0, is due at 40·(k+1) ms: 40, 80, 120 and 160 ms.
    constexpr int kPeriod = 40;
    Recorder r;
    TestTimer timer(kPeriod, &r);
    // Taken just before Start, so each measured offset is at least the true one.
    Clock::time_point start = Clock::now();
    ASSERT_EQ(QX_OSAL_Timer_Start(&timer.t), QX_OK);
    // Limited by wait_for's default of 3 s; too few calls fail the next assertion instead of
    // hanging.
    std::vector<Clock::time_point> calls = r.wait_for(4);
    ASSERT_GE(calls.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        double at = ms_between(start, calls[k]);
        // 1 ms allowance for clock rounding: call 2 must come at 119 ms or later.
        EXPECT_GE(at, kPeriod * (k + 1.0) - 1) << "call " << k;
        // 150 ms of scheduling slack: call 2 must come before 270 ms.
        EXPECT_LT(at, kPeriod * (k + 1.0) + 150) << "call " << k;
    }
}

// Drives each operation from the stopped, running and paused states and checks the status it
// returns.
TEST_F(Timer, StateTable) {
    using Op = std::function<QX_Status(QX_OSAL_Timer*)>;
    // Plain functions wrapped in std::function so that they share one type with the lambdas below.
    const Op start = QX_OSAL_Timer_Start, stop = QX_OSAL_Timer_Stop, pause = QX_OSAL_Timer_Pause,
             resume = QX_OSAL_Timer_Resume;
    // A 20000 ms period keeps the timer from firing while a case runs.
    const Op setPeriod = [](QX_OSAL_Timer* t) { return QX_OSAL_Timer_SetPeriod(t, 20000); };
    const Op reset = [](QX_OSAL_Timer* t) { return QX_OSAL_Timer_Reset(t, 20000, noop, nullptr); };
    const Op destroy = QX_OSAL_Timer_Destroy;
    struct Case {
        const char* name;
        std::vector<Op> setup;  // brings the timer into the state
        Op op;
        QX_Status want;
    } cases[] = {
        {"stopped: Start", {}, start, QX_OK},
        {"stopped: Stop", {}, stop, QX_ERR_NOT_READY},
        {"stopped: Pause", {}, pause, QX_ERR_NOT_READY},
        {"stopped: Resume", {}, resume, QX_ERR_NOT_READY},
        {"stopped: SetPeriod", {}, setPeriod, QX_OK},
        {"stopped: Reset", {}, reset, QX_OK},
        {"stopped: Destroy", {}, destroy, QX_OK},
        {"running: Start", {start}, start, QX_ERR_NOT_READY},
        {"running: Stop", {start}, stop, QX_OK},
        {"running: Pause", {start}, pause, QX_OK},
        {"running: Resume", {start}, resume, QX_ERR_NOT_READY},
        {"running: SetPeriod", {start}, setPeriod, QX_ERR_NOT_READY},
        {"running: Reset", {start}, reset, QX_ERR_NOT_READY},
        {"running: Destroy", {start}, destroy, QX_ERR_NOT_READY},
        {"paused: Start", {start, pause}, start, QX_OK},
        {"paused: Stop", {start, pause}, stop, QX_OK},
        {"paused: Pause", {start, pause}, pause, QX_ERR_NOT_READY},
        {"paused: Resume", {start, pause}, resume, QX_OK},
        {"paused: SetPeriod", {start, pause}, setPeriod, QX_ERR_NOT_READY},
        {"paused: Reset", {start, pause}, reset, QX_ERR_NOT_READY},
        {"paused: Destroy", {start, pause}, destroy, QX_ERR_NOT_READY},
        {"stopped again: Start", {start, stop}, start, QX_OK},
    };
    // Each case gets a fresh timer, so no state carries over between cases.
    for (const Case& c : cases) {
        QX_OSAL_Timer t = nullptr;
        // A 10 s period, so a timer that the setup starts does not fire during the case.
        ASSERT_EQ(QX_OSAL_Timer_Create(&t, 10000, noop, nullptr), QX_OK) << c.name;
        // The setup must succeed, or the timer would not be in the state the case names.
        for (const Op& s : c.setup) ASSERT_EQ(s(&t), QX_OK) << c.name;
        EXPECT_EQ(c.op(&t), c.want) << c.name;
        // Only a successful Destroy leaves t null. Any other timer is stopped, with the result
        // ignored, and then destroyed.
        if (t != nullptr) {
            QX_OSAL_Timer_Stop(&t);
            EXPECT_EQ(QX_OSAL_Timer_Destroy(&t), QX_OK) << c.name;
        }
        // Every case must end with the handle cleared by a successful Destroy.
        EXPECT_EQ(t, nullptr) << c.name;
    }
}

// Each call must refuse null pointers, null handles, zero periods and null callbacks with
// QX_ERR_BAD_ARGUMENT.
TEST_F(Timer, RefusesBadArguments) {
    // Starts out non-null, so the checks below can show that a refused Create writes nullptr into
    // it.
    QX_OSAL_Timer t = reinterpret_cast<QX_OSAL_Timer>(0x1);
    EXPECT_EQ(QX_OSAL_Timer_Create(nullptr, 10, noop, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Timer_Create(&t, 10, nullptr, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(QX_OSAL_Timer_Create(&t, 0, noop, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(t, nullptr);

    QX_OSAL_Timer none = nullptr;
    // Both a null pointer to a handle and a pointer to a null handle must be refused by every
    // call.
    for (QX_OSAL_Timer* p : {static_cast<QX_OSAL_Timer*>(nullptr), &none}) {
        EXPECT_EQ(QX_OSAL_Timer_Start(p), QX_ERR_BAD_ARGUMENT);
        EXPECT_EQ(QX_OSAL_Timer_Stop(p), QX_ERR_BAD_ARGUMENT);
        EXPECT_EQ(QX_OSAL_Timer_Pause(p), QX_ERR_BAD_ARGUMENT);
        EXPECT_EQ(QX_OSAL_Timer_Resume(p), QX_ERR_BAD_ARGUMENT);
        EXPECT_EQ(QX_OSAL_Timer_SetPeriod(p, 10), QX_ERR_BAD_ARGUMENT);
        EXPECT_EQ(QX_OSAL_Timer_Reset(p, 10, noop, nullptr), QX_ERR_BAD_ARGUMENT);
        EXPECT_EQ(QX_OSAL_Timer_Destroy(p), QX_ERR_BAD_ARGUMENT);
    }

    // A real timer that is never started, for the checks that need a valid handle.
    ASSERT_EQ(QX_OSAL_Timer_Create(&t, 10, noop, nullptr), QX_OK);
    EXPECT_EQ(QX_OSAL_Timer_SetPeriod(&t, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Timer_Reset(&t, 0, noop, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Timer_Reset(&t, 10, nullptr, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Timer_Destroy(&t), QX_OK);
}

// Reset and SetPeriod take effect at the next start.
TEST_F(Timer, NewPeriodAndCallbackApplyAtTheNextStart) {
    // first observes the original callback and second the one that Reset installs.
    Recorder first, second;
    // Created with a 10 s period. A call within wait_for's 3 s therefore shows that the 30 ms from
    // SetPeriod was used.
    TestTimer timer(10000, &first);
    ASSERT_EQ(QX_OSAL_Timer_SetPeriod(&timer.t, 30), QX_OK);
    ASSERT_EQ(QX_OSAL_Timer_Start(&timer.t), QX_OK);
    EXPECT_GE(first.wait_for(1).size(), 1u);
    // SetPeriod and Reset are refused while the timer runs, so it is stopped first.
    ASSERT_EQ(QX_OSAL_Timer_Stop(&timer.t), QX_OK);
    ASSERT_EQ(QX_OSAL_Timer_Reset(&timer.t, 30, Recorder::callback, &second), QX_OK);
    // Counted after Stop, so any later increase would come from the old callback after Reset.
    size_t before = first.count();
    ASSERT_EQ(QX_OSAL_Timer_Start(&timer.t), QX_OK);
    EXPECT_GE(second.wait_for(2).size(), 2u);
    EXPECT_EQ(first.count(), before);
}

// Paused at 40% of the period, the timer fires the remaining 60% after Resume.
TEST_F(Timer, PauseKeepsTheRemainingTime) {
    // The pause falls at about 80 ms, leaving about 120 ms of the 200 ms period.
    constexpr double kPeriod = 200;
    Recorder r;
    TestTimer timer(static_cast<uint32_t>(kPeriod), &r);
    // start0 and start1 bracket Start, so the true start lies between them; the pause and resume
    // pairs work the same way.
    Clock::time_point start0 = Clock::now();
    ASSERT_EQ(QX_OSAL_Timer_Start(&timer.t), QX_OK);
    Clock::time_point start1 = Clock::now();
    // Timed from start0, the earliest possible start.
    std::this_thread::sleep_until(start0 + std::chrono::milliseconds(static_cast<int>(kPeriod * 0.4)));
    Clock::time_point pause0 = Clock::now();
    ASSERT_EQ(QX_OSAL_Timer_Pause(&timer.t), QX_OK);
    Clock::time_point pause1 = Clock::now();
    // Past the original expiry: nothing fires while paused.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kPeriod * 0.8)));
    // The sleep above ends about 240 ms after start0, past the 200 ms expiry that an unpaused
    // timer would have.
    EXPECT_EQ(r.count(), 0u);
    Clock::time_point resume0 = Clock::now();
    ASSERT_EQ(QX_OSAL_Timer_Resume(&timer.t), QX_OK);
    Clock::time_point resume1 = Clock::now();
    std::vector<Clock::time_point> calls = r.wait_for(1);
    ASSERT_EQ(calls.size(), 1u);

    // The time left lies between these bounds, measured around the calls.
    double leftMin = kPeriod - ms_between(start0, pause1);
    // Smallest elapsed time, so largest remainder: with pause0 at 79 ms after start1, leftMax is
    // 121 ms.
    double leftMax = kPeriod - ms_between(start1, pause0);
    // Counted from resume0, the earliest moment the rest could start running, with 1 ms for
    // rounding.
    EXPECT_GE(ms_between(resume0, calls[0]), leftMin - 1);
    // Counted from resume1, the latest such moment, with 60 ms of scheduling slack.
    EXPECT_LT(ms_between(resume1, calls[0]), leftMax + 60);
}

// A callback that overran is called again at once for the expiries it missed.
TEST_F(Timer, SlowCallbackCatchesUp) {
    constexpr int kPeriod = 50;
    Recorder r;
    // 175 ms: the first call is due at 50 ms and returns near 225 ms. By then the expiries at 100,
    // 150 and 200 ms have passed, and the 250 ms expiry has not.
    r.firstCallTakes = std::chrono::milliseconds(kPeriod * 7 / 2);  // misses two expiries
    TestTimer timer(kPeriod, &r);
    Clock::time_point start = Clock::now();
    ASSERT_EQ(QX_OSAL_Timer_Start(&timer.t), QX_OK);
    // The slow first call, three catch-up calls and the next scheduled call.
    std::vector<Clock::time_point> calls = r.wait_for(5);
    ASSERT_GE(calls.size(), 5u);
    Clock::time_point ended;
    {
        // Written on the timer thread, so it is read under the lock. Each catch-up call below must
        // start within 25 ms of this moment.
        std::lock_guard<std::mutex> lock(r.m);
        ended = r.firstCallEnded;
    }
    // Calls 2 to 4 were due while call 1 ran: served back to back after it.
    for (size_t k = 1; k <= 3; ++k) EXPECT_LT(ms_between(ended, calls[k]), kPeriod / 2.0) << "call " << k;
    // Then the schedule is kept: call 5 at its own expiry.
    EXPECT_GE(ms_between(start, calls[4]), kPeriod * 5.0 - 1);
}

// Far behind, the timer skips missed expiries instead of serving them all.
TEST_F(Timer, FarBehindSkipsToTheNextExpiry) {
    constexpr int kPeriod = 20;
    Recorder r;
    // 240 ms: the first call is due at 20 ms and returns near 260 ms, with about eleven expiries
    // passed in the meantime.
    r.firstCallTakes = std::chrono::milliseconds(kPeriod * 12);
    TestTimer timer(kPeriod, &r);
    ASSERT_EQ(QX_OSAL_Timer_Start(&timer.t), QX_OK);
    ASSERT_GE(r.wait_for(4).size(), 4u);
    // Holding the lock stops the timer thread from adding calls while they are counted.
    std::lock_guard<std::mutex> lock(r.m);
    size_t atOnce = 0;
    // Counts the calls that began within 15 ms, three quarters of a period, of the slow call's
    // end. Serving every missed expiry would give about eleven here.
    for (Clock::time_point c : r.calls)
        if (c >= r.firstCallEnded && ms_between(r.firstCallEnded, c) < kPeriod * 0.75) ++atOnce;
    EXPECT_GE(atOnce, 1u);
    EXPECT_LE(atOnce, 2u);
}

// A timer owns one thread from Create to Destroy, and Destroy is refused while the timer runs.
TEST_F(Timer, DestroyEndsTheThread) {
    Recorder r;
    QX_OSAL_Timer t = nullptr;
    // A first timer, made and destroyed: whatever the runtime starts along with
    // a first thread (a sanitizer's helper) is there before counting.
    ASSERT_EQ(QX_OSAL_Timer_Create(&t, 20, noop, nullptr), QX_OK);
    ASSERT_EQ(QX_OSAL_Timer_Destroy(&t), QX_OK);
    // Baseline taken after the warm-up timer is gone.
    size_t before = qxtest::settled_thread_count();
    ASSERT_EQ(QX_OSAL_Timer_Create(&t, 20, Recorder::callback, &r), QX_OK);
    // The thread appears at Create, before Start.
    EXPECT_EQ(qxtest::thread_count(), before + 1);
    ASSERT_EQ(QX_OSAL_Timer_Start(&t), QX_OK);
    ASSERT_GE(r.wait_for(1).size(), 1u);
    // Refused while running, and the timer keeps running.
    EXPECT_EQ(QX_OSAL_Timer_Destroy(&t), QX_ERR_NOT_READY);
    // The refused Destroy left the handle in place.
    ASSERT_NE(t, nullptr);
    // More calls after the refusal show the timer kept firing.
    ASSERT_GE(r.wait_for(3).size(), 3u);
    ASSERT_EQ(QX_OSAL_Timer_Stop(&t), QX_OK);
    ASSERT_EQ(QX_OSAL_Timer_Destroy(&t), QX_OK);
    EXPECT_EQ(t, nullptr);
    // The count must return to the baseline, which shows that the destroyed timer's thread has
    // ended.
    EXPECT_TRUE(qxtest::thread_count_becomes(before)) << qxtest::thread_count() << " threads, " << before << " before";
}

// A step of the clock neither fires a burst (forward) nor stalls the timer (back).
TEST_F(Timer, ClockStepCausesNoBurstAndNoStall) {
    constexpr int kPeriod = 30;
    // One hour in nanoseconds, 3.6e12, which needs the 64-bit type.
    constexpr int64_t kHourNs = 3600LL * 1000000000LL;
    struct Case {
        const char* name;
        int64_t step;
    } cases[] = {{"forward", kHourNs}, {"back", -kHourNs}};
    // Each case has its own recorder and timer, destroyed at the end of the iteration.
    for (const Case& c : cases) {
        Recorder r;
        TestTimer timer(kPeriod, &r);
        ASSERT_EQ(QX_OSAL_Timer_Start(&timer.t), QX_OK);
        // Two calls first, so the step hits a timer that is already on its schedule.
        ASSERT_GE(r.wait_for(2).size(), 2u) << c.name;
        size_t before = r.count();
        qx::osal::timer_clock_step(c.step);
        // 180 ms, six periods.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPeriod * 6));
        size_t during = r.count() - before;
        // Undone before the checks, so the next case starts on an unshifted clock.
        qx::osal::timer_clock_step(-c.step);
        // About six periods passed: a burst would be thousands, a stall none.
        EXPECT_GE(during, 2u) << c.name;
        // Two to nine calls around the six expected, which allows for scheduling jitter.
        EXPECT_LE(during, 9u) << c.name;
    }
}
