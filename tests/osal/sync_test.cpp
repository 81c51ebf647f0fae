/*
 * Checks the OSAL mutex, condition-variable and semaphore calls from the caller's side: argument
 * refusal, semaphore counts, timed waits, try-lock across threads, and condition waits with
 * absolute deadlines. Each test creates its own objects, drives them from the test thread and at
 * most one helper thread, then destroys them. The tests expect each Destroy to reset the caller's
 * handle to null.
 */
#include <time.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "osal/qx_osal.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Null handles and null out-pointers are refused everywhere.
TEST(Sync, NullArguments) {
    EXPECT_EQ(QX_OSAL_Mutex_Create(nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Mutex_Destroy(nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Mutex_Lock(nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Mutex_TryLock(nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Mutex_Unlock(nullptr), QX_ERR_BAD_ARGUMENT);
    // The handle starts as a non-null sentinel so the next check can see that a refused
    // Cond_Create writes null into it. Cond_Destroy is then expected to refuse that null handle.
    QX_OSAL_Cond c = reinterpret_cast<QX_OSAL_Cond>(uintptr_t{1});
    EXPECT_EQ(QX_OSAL_Cond_Create(&c, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(QX_OSAL_Cond_Create(nullptr, nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Cond_Destroy(&c), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Cond_Wait(nullptr), QX_ERR_BAD_ARGUMENT);
    timespec t{};
    EXPECT_EQ(QX_OSAL_Cond_TimedWait(nullptr, &t), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Cond_Signal(nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Cond_Broadcast(nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Sem_Create(nullptr, 0), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Sem_Destroy(nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Sem_Wait(nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Sem_TryWait(nullptr), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Sem_TimedWait(nullptr, 1), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Sem_Post(nullptr), QX_ERR_BAD_ARGUMENT);
    int v = 0;
    EXPECT_EQ(QX_OSAL_Sem_GetValue(nullptr, &v), QX_ERR_BAD_ARGUMENT);
}

// Negative initial counts are refused with QX_ERR_OUT_OF_RANGE and leave a null handle. Every
// accepted count must read back unchanged through GetValue before the semaphore is destroyed.
TEST(Sync, SemaphoreCreateLimits) {
    struct Case {
        int initial;
        QX_Status want;
    } cases[] = {{-1, QX_ERR_OUT_OF_RANGE}, {INT32_MIN, QX_ERR_OUT_OF_RANGE}, {0, QX_OK}, {1, QX_OK}, {1000, QX_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initial);
        QX_OSAL_Sem s = reinterpret_cast<QX_OSAL_Sem>(uintptr_t{1});
        EXPECT_EQ(QX_OSAL_Sem_Create(&s, c.initial), c.want);
        if (c.want != QX_OK) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        int v = -1;
        EXPECT_EQ(QX_OSAL_Sem_GetValue(s, &v), QX_OK);
        EXPECT_EQ(v, c.initial);
        EXPECT_EQ(QX_OSAL_Sem_Destroy(&s), QX_OK);
        EXPECT_EQ(s, nullptr);
    }
}

// TimedWait takes a relative limit in nanoseconds: 30000000 must wait at least 30 ms, and
// 5000000000 is five seconds.
TEST(Sync, SemaphoreWaits) {
    QX_OSAL_Sem s = nullptr;
    ASSERT_EQ(QX_OSAL_Sem_Create(&s, 0), QX_OK);
    EXPECT_EQ(QX_OSAL_Sem_TryWait(s), QX_ERR_NOT_READY);

    auto t0 = Clock::now();
    EXPECT_EQ(QX_OSAL_Sem_TimedWait(s, 0), QX_ERR_TIMEOUT);
    EXPECT_LT(Clock::now() - t0, milliseconds(50));

    t0 = Clock::now();
    EXPECT_EQ(QX_OSAL_Sem_TimedWait(s, 30000000u), QX_ERR_TIMEOUT);
    EXPECT_GE(Clock::now() - t0, milliseconds(30));

    // The largest limits neither overflow nor count as already passed.
    for (uint64_t limit : {UINT64_MAX, uint64_t{INT64_MAX}, uint64_t{UINT32_MAX} * 1000000000u}) {
        // Posting first leaves a count of one, so a wrongly computed deadline is the only thing
        // that could turn these waits into anything but QX_OK.
        EXPECT_EQ(QX_OSAL_Sem_Post(s), QX_OK);
        EXPECT_EQ(QX_OSAL_Sem_TimedWait(s, limit), QX_OK) << limit;
    }

    // A post from another thread ends a long wait early.
    std::thread poster([&] {
        // The 10 ms delay gives the test thread time to block in its wait before the post arrives.
        std::this_thread::sleep_for(milliseconds(10));
        QX_OSAL_Sem_Post(s);
    });
    t0 = Clock::now();
    EXPECT_EQ(QX_OSAL_Sem_TimedWait(s, 5000000000u), QX_OK);
    // Two seconds is far below the five-second limit, so only the post can have ended the wait.
    EXPECT_LT(Clock::now() - t0, milliseconds(2000));
    // Joined before the next posts, so the count read afterwards holds exactly those two.
    poster.join();

    EXPECT_EQ(QX_OSAL_Sem_Post(s), QX_OK);
    EXPECT_EQ(QX_OSAL_Sem_Post(s), QX_OK);
    int v = 0;
    EXPECT_EQ(QX_OSAL_Sem_GetValue(s, &v), QX_OK);
    EXPECT_EQ(v, 2);
    // Wait and TryWait each take one of the two posts, leaving zero for the last TryWait.
    EXPECT_EQ(QX_OSAL_Sem_Wait(s), QX_OK);
    EXPECT_EQ(QX_OSAL_Sem_TryWait(s), QX_OK);
    EXPECT_EQ(QX_OSAL_Sem_TryWait(s), QX_ERR_NOT_READY);
    EXPECT_EQ(QX_OSAL_Sem_Destroy(&s), QX_OK);
}

// TryLock from a second thread must report QX_ERR_NOT_READY while the test thread holds the mutex,
// and QX_OK once it is released. Joining each thread before reading `other` orders its write
// before the check.
TEST(Sync, MutexTryLockHeldElsewhere) {
    QX_OSAL_Mutex m = nullptr;
    ASSERT_EQ(QX_OSAL_Mutex_Create(&m), QX_OK);
    ASSERT_EQ(QX_OSAL_Mutex_Lock(m), QX_OK);
    QX_Status other = QX_OK;
    std::thread([&] { other = QX_OSAL_Mutex_TryLock(m); }).join();
    EXPECT_EQ(other, QX_ERR_NOT_READY);
    ASSERT_EQ(QX_OSAL_Mutex_Unlock(m), QX_OK);
    std::thread([&] {
        other = QX_OSAL_Mutex_TryLock(m);
        // Released again so the mutex is unlocked when it is destroyed.
        if (other == QX_OK) QX_OSAL_Mutex_Unlock(m);
    }).join();
    EXPECT_EQ(other, QX_OK);
    EXPECT_EQ(QX_OSAL_Mutex_Destroy(&m), QX_OK);
    EXPECT_EQ(m, nullptr);
}

// TimedWait takes an absolute CLOCK_REALTIME deadline, so the current time serves as one already
// passed. A nanosecond field of 1000000000 lies outside the normalised range and is refused.
TEST(Sync, ConditionWaits) {
    QX_OSAL_Mutex m = nullptr;
    QX_OSAL_Cond c = nullptr;
    ASSERT_EQ(QX_OSAL_Mutex_Create(&m), QX_OK);
    ASSERT_EQ(QX_OSAL_Cond_Create(&c, m), QX_OK);

    timespec past{};
    clock_gettime(CLOCK_REALTIME, &past);
    timespec bad = past;
    bad.tv_nsec = 1000000000L;
    ASSERT_EQ(QX_OSAL_Mutex_Lock(m), QX_OK);
    EXPECT_EQ(QX_OSAL_Cond_TimedWait(c, &past), QX_ERR_TIMEOUT);
    EXPECT_EQ(QX_OSAL_Cond_TimedWait(c, &bad), QX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QX_OSAL_Cond_TimedWait(c, nullptr), QX_ERR_BAD_ARGUMENT);

    // Woken by a signal well before its deadline.
    bool ready = false;
    // The test thread holds the mutex here, so the signaller's lock succeeds only once TimedWait
    // releases it. Setting ready under the lock makes the flag visible when the waiter wakes.
    std::thread signaller([&] {
        QX_OSAL_Mutex_Lock(m);
        ready = true;
        QX_OSAL_Cond_Signal(c);
        QX_OSAL_Mutex_Unlock(m);
    });
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    QX_Status st = QX_OK;
    while (!ready && st == QX_OK) st = QX_OSAL_Cond_TimedWait(c, &deadline);
    // The loop waits again on any wakeup without ready set, and stops on the first non-OK status,
    // which this check would then catch.
    EXPECT_EQ(st, QX_OK);
    EXPECT_TRUE(ready);
    ASSERT_EQ(QX_OSAL_Mutex_Unlock(m), QX_OK);
    signaller.join();

    // Broadcast with no waiter still succeeds.
    EXPECT_EQ(QX_OSAL_Cond_Broadcast(c), QX_OK);
    EXPECT_EQ(QX_OSAL_Cond_Destroy(&c), QX_OK);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(QX_OSAL_Mutex_Destroy(&m), QX_OK);
}

}  // namespace
