/*
 * Periodic timers, each served by its own task that runs timer_thread and calls the callback at
 * every expiry. The calling functions and that task share one object whose mutex guards the state,
 * the period, the next expiry and the time left while paused. Each change of state is made under
 * the mutex and broadcast on the condition variable, and the task re-reads the state after every
 * wake. Times come from the monotonic clock plus an offset that timer_clock_step moves for all
 * timers at once. Destroy needs a stopped timer and joins the task before freeing.
 */
#include "osal/qx_timer.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

#include "osal/PlovanTime.h"
#include "osal/qx_osal.h"
#include "osal/timer_internal.h"

// Times are nanoseconds of the timers' clock (the monotonic clock).
struct QX_OSAL_TimerObject {
    pthread_mutex_t mutex;  // guards everything below; held by the thread except while it waits
    pthread_cond_t cond;    // measured on CLOCK_MONOTONIC
    int64_t periodNs = 0;
    int64_t nextNs = 0;       // next expiry
    int64_t remainingNs = 0;  // time left to the next expiry while paused
    QX_OSAL_Task task = nullptr;
    uint32_t state = QX_OSAL_TIMER_STOPPED;
    void* argument = nullptr;
    QX_OSAL_TimerCallback callback = nullptr;
};

namespace qx::osal {

namespace {
// Offset in nanoseconds added to the monotonic clock for every timer; timer_clock_step accumulates
// into it.
std::atomic<int64_t> g_clockStep{0};
}

void timer_clock_step(int64_t ns) { g_clockStep.fetch_add(ns, std::memory_order_relaxed); }

}  // namespace qx::osal

namespace {

constexpr uint32_t kTimerPriority = 2;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

int64_t clock_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * kNsPerSecond + ts.tv_nsec + qx::osal::g_clockStep.load(std::memory_order_relaxed);
}

// Waits for a wake or until `deadline` of the timers' clock: 0, ETIMEDOUT or an error.
int wait_until(QX_OSAL_TimerObject* t, int64_t deadline) {
    timespec ts{};
    // The deadline is on the stepped clock, while the condition variable waits on plain
    // CLOCK_MONOTONIC, so the offset is taken off again. With an offset of 5 s, a deadline of 105
    // s waits until the monotonic clock reads 100 s.
    QX_Time_TimespecNormalise(&ts, 0, deadline - qx::osal::g_clockStep.load(std::memory_order_relaxed));
    return pthread_cond_timedwait(&t->cond, &t->mutex, &ts);
}

class Lock {
public:
    explicit Lock(QX_OSAL_TimerObject* t) : m_(&t->mutex) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t* m_;
};

// One turn of a running timer, mutex held: serves an expiry that is due, or
// waits for the next one. False when the wait failed.
bool run_once(QX_OSAL_TimerObject* t) {
    int64_t now = clock_now();
    // Never more than one period ahead: the clock went back.
    if (t->nextNs - now > t->periodNs) t->nextNs = now + t->periodNs;
    if (now < t->nextNs) {
        int rc = wait_until(t, t->nextNs);
        // A wake and a timeout both return true: timer_thread then re-reads the state, so a Stop
        // or Pause made during the wait takes effect before any callback.
        return rc == 0 || rc == ETIMEDOUT;
    }
    // Due. Expiries missed beyond a few are skipped, not served back to back.
    int64_t behind = (now - t->nextNs) / t->periodNs;
    if (behind > int64_t{QX_OSAL_TIMER_MAX_CATCH_UP}) t->nextNs += behind * t->periodNs;
    t->nextNs += t->periodNs;
    // The callback runs with the mutex held, so it must not call this timer's functions, which
    // would lock the same default mutex again.
    t->callback(t->argument);
    return true;
}

void* timer_thread(void* arg) {
    auto* t = static_cast<QX_OSAL_TimerObject*>(arg);
    // The mutex stays held from here on and is given up only inside the condition waits, so state
    // changes by the calling functions land between turns.
    if (pthread_mutex_lock(&t->mutex) != 0) return nullptr;
    bool alive = true;
    while (alive) {
        switch (t->state) {
        case QX_OSAL_TIMER_STOPPED:
        case QX_OSAL_TIMER_PAUSED:
            alive = pthread_cond_wait(&t->cond, &t->mutex) == 0;
            break;
        case QX_OSAL_TIMER_RUNNING:
            alive = run_once(t);
            break;
        default:
            // EXITING, set by Destroy, and any unknown state end the thread.
            alive = false;
            break;
        }
    }
    pthread_mutex_unlock(&t->mutex);
    return nullptr;
}

// Moves the timer into `state`, mutex held.
QX_Status change_state(QX_OSAL_TimerObject* t, uint32_t state) {
    // Start on a running timer lands here and gives QX_ERR_NOT_READY.
    if (t->state == state) return QX_ERR_NOT_READY;
    if (state == QX_OSAL_TIMER_RUNNING) {
        // A Start that finds the timer exiting leaves it exiting, so the task still ends.
        if (t->state == QX_OSAL_TIMER_EXITING) return QX_OK;
        t->nextNs = clock_now() + (t->state == QX_OSAL_TIMER_PAUSED ? t->remainingNs : t->periodNs);
    } else if (state == QX_OSAL_TIMER_PAUSED) {
        int64_t left = t->nextNs - clock_now();
        // Clamped to 0..period. With a period of 100 ms and 30 ms left, 30 is stored and Resume
        // fires 30 ms later; an overdue expiry stores 0 and fires at once.
        t->remainingNs = left < 0 ? 0 : left > t->periodNs ? t->periodNs : left;
    }
    t->state = state;
    // Wakes the task whatever it waits on: stopped, paused or the next expiry.
    return pthread_cond_broadcast(&t->cond) == 0 ? QX_OK : QX_ERR_FAILED;
}

QX_Status status_of(int rc) { return rc == ENOMEM ? QX_ERR_NO_MEMORY : QX_ERR_FAILED; }

bool valid(QX_OSAL_Timer* timer) { return timer != nullptr && *timer != nullptr; }

// Operations that apply only to a stopped timer.
template <typename Change>
QX_Status when_stopped(QX_OSAL_Timer* timer, Change change) {
    Lock lock(*timer);
    if ((*timer)->state != QX_OSAL_TIMER_STOPPED) return QX_ERR_NOT_READY;
    change(*timer);
    (*timer)->nextNs = 0;
    (*timer)->remainingNs = 0;
    return QX_OK;
}

}  // namespace

QX_Status QX_OSAL_Timer_Create(QX_OSAL_Timer* out, uint32_t periodMs, QX_OSAL_TimerCallback callback,
                               void* argument) {
    if (out == nullptr) return QX_ERR_BAD_ARGUMENT;
    *out = nullptr;
    // A period of 0 is refused because run_once divides by it.
    if (callback == nullptr || periodMs == 0) return QX_ERR_BAD_ARGUMENT;

    auto* t = new (std::nothrow) QX_OSAL_TimerObject;
    if (t == nullptr) return QX_ERR_NO_MEMORY;
    int rc = pthread_mutex_init(&t->mutex, nullptr);
    if (rc != 0) {
        delete t;
        return status_of(rc);
    }
    pthread_condattr_t attr;
    rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        // The condition variable waits on CLOCK_MONOTONIC, so its deadlines match clock_now once
        // the offset is taken off.
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0) rc = pthread_cond_init(&t->cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (rc != 0) {
        pthread_mutex_destroy(&t->mutex);
        delete t;
        return status_of(rc);
    }
    t->periodNs = int64_t{periodMs} * kNsPerMs;
    t->callback = callback;
    t->argument = argument;

    // The task is created last, after every field it reads is set; priority 2 means round-robin
    // real-time scheduling, and depth 0 gives it no queue.
    QX_Status st = QX_OSAL_Task_CreateEx(&t->task, timer_thread, t, kTimerPriority, 0);
    if (st != QX_OK) {
        pthread_cond_destroy(&t->cond);
        pthread_mutex_destroy(&t->mutex);
        delete t;
        return st;
    }
    *out = t;
    return QX_OK;
}

QX_Status QX_OSAL_Timer_Destroy(QX_OSAL_Timer* timer) {
    if (!valid(timer)) return QX_ERR_BAD_ARGUMENT;
    QX_OSAL_TimerObject* t = *timer;
    {
        Lock lock(t);
        if (t->state != QX_OSAL_TIMER_STOPPED) return QX_ERR_NOT_READY;
        change_state(t, QX_OSAL_TIMER_EXITING);
    }
    // The lock is released before the join, because the task needs the mutex to return from its
    // wait and see EXITING.
    QX_Status st = QX_OSAL_Task_Join(&t->task);
    if (st != QX_OK) return st;  // the thread may still use the timer: keep it
    int rcMutex = pthread_mutex_destroy(&t->mutex);
    int rcCond = pthread_cond_destroy(&t->cond);
    delete t;
    *timer = nullptr;
    if (rcMutex != 0) return status_of(rcMutex);
    return rcCond != 0 ? status_of(rcCond) : QX_OK;
}

QX_Status QX_OSAL_Timer_Reset(QX_OSAL_Timer* timer, uint32_t periodMs, QX_OSAL_TimerCallback callback,
                              void* argument) {
    if (!valid(timer) || callback == nullptr || periodMs == 0) return QX_ERR_BAD_ARGUMENT;
    return when_stopped(timer, [&](QX_OSAL_TimerObject* t) {
        t->periodNs = int64_t{periodMs} * kNsPerMs;
        t->callback = callback;
        t->argument = argument;
    });
}

QX_Status QX_OSAL_Timer_SetPeriod(QX_OSAL_Timer* timer, uint32_t periodMs) {
    if (!valid(timer) || periodMs == 0) return QX_ERR_BAD_ARGUMENT;
    return when_stopped(timer, [&](QX_OSAL_TimerObject* t) { t->periodNs = int64_t{periodMs} * kNsPerMs; });
}

QX_Status QX_OSAL_Timer_Start(QX_OSAL_Timer* timer) {
    if (!valid(timer)) return QX_ERR_BAD_ARGUMENT;
    Lock lock(*timer);
    return change_state(*timer, QX_OSAL_TIMER_RUNNING);
}

QX_Status QX_OSAL_Timer_Stop(QX_OSAL_Timer* timer) {
    if (!valid(timer)) return QX_ERR_BAD_ARGUMENT;
    Lock lock(*timer);
    uint32_t s = (*timer)->state;
    if (s != QX_OSAL_TIMER_RUNNING && s != QX_OSAL_TIMER_PAUSED) return QX_ERR_NOT_READY;
    return change_state(*timer, QX_OSAL_TIMER_STOPPED);
}

QX_Status QX_OSAL_Timer_Pause(QX_OSAL_Timer* timer) {
    if (!valid(timer)) return QX_ERR_BAD_ARGUMENT;
    Lock lock(*timer);
    if ((*timer)->state != QX_OSAL_TIMER_RUNNING) return QX_ERR_NOT_READY;
    return change_state(*timer, QX_OSAL_TIMER_PAUSED);
}

QX_Status QX_OSAL_Timer_Resume(QX_OSAL_Timer* timer) {
    if (!valid(timer)) return QX_ERR_BAD_ARGUMENT;
    Lock lock(*timer);
    if ((*timer)->state != QX_OSAL_TIMER_PAUSED) return QX_ERR_NOT_READY;
    return change_state(*timer, QX_OSAL_TIMER_RUNNING);
}
