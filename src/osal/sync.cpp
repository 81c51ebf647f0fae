// Mutexes, condition variables and counting semaphores over POSIX threads.

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>

#include <climits>
#include <limits>
#include <new>

#include "osal/qx_osal.h"

struct QX_OSAL_MutexObject {
    pthread_mutex_t m;
};

struct QX_OSAL_CondObject {
    pthread_cond_t c;
    QX_OSAL_Mutex mutex;
};

struct QX_OSAL_SemObject {
    sem_t s;
};

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;

bool valid_timespec(const timespec& t) { return t.tv_sec >= 0 && t.tv_nsec >= 0 && t.tv_nsec < 1000000000L; }

// now + timeoutNs on the monotonic clock; one division, saturating at the
// largest time_t so that a huge limit cannot wrap.
[[maybe_unused]] timespec monotonic_deadline(uint64_t timeoutNs) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t secs = timeoutNs / kNsPerSecond;
    long nsec = static_cast<long>(timeoutNs - secs * kNsPerSecond) + now.tv_nsec;
    if (nsec >= 1000000000L) {
        nsec -= 1000000000L;
        ++secs;
    }
    constexpr auto kMax = std::numeric_limits<time_t>::max();
    timespec d{};
    if (secs > static_cast<uint64_t>(kMax - now.tv_sec)) {
        d.tv_sec = kMax;
        d.tv_nsec = 999999999L;
    } else {
        d.tv_sec = now.tv_sec + static_cast<time_t>(secs);
        d.tv_nsec = nsec;
    }
    return d;
}

}  // namespace

// --- mutex -----------------------------------------------------------------

QX_Status QX_OSAL_Mutex_Create(QX_OSAL_Mutex* out) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    *out = nullptr;
    auto* m = new (std::nothrow) QX_OSAL_MutexObject;
    if (!m) return QX_ERR_NO_MEMORY;
    if (pthread_mutex_init(&m->m, nullptr) != 0) {
        delete m;
        return QX_ERR_FAILED;
    }
    *out = m;
    return QX_OK;
}

QX_Status QX_OSAL_Mutex_Destroy(QX_OSAL_Mutex* mutex) {
    if (!mutex || !*mutex) return QX_ERR_BAD_ARGUMENT;
    pthread_mutex_destroy(&(*mutex)->m);
    delete *mutex;
    *mutex = nullptr;
    return QX_OK;
}

QX_Status QX_OSAL_Mutex_Lock(QX_OSAL_Mutex mutex) {
    if (!mutex) return QX_ERR_BAD_ARGUMENT;
    return pthread_mutex_lock(&mutex->m) == 0 ? QX_OK : QX_ERR_FAILED;
}

QX_Status QX_OSAL_Mutex_TryLock(QX_OSAL_Mutex mutex) {
    if (!mutex) return QX_ERR_BAD_ARGUMENT;
    int rc = pthread_mutex_trylock(&mutex->m);
    if (rc == 0) return QX_OK;
    return rc == EBUSY ? QX_ERR_NOT_READY : QX_ERR_FAILED;
}

QX_Status QX_OSAL_Mutex_Unlock(QX_OSAL_Mutex mutex) {
    if (!mutex) return QX_ERR_BAD_ARGUMENT;
    return pthread_mutex_unlock(&mutex->m) == 0 ? QX_OK : QX_ERR_FAILED;
}

// --- condition -------------------------------------------------------------

QX_Status QX_OSAL_Cond_Create(QX_OSAL_Cond* out, QX_OSAL_Mutex mutex) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    *out = nullptr;
    if (!mutex) return QX_ERR_BAD_ARGUMENT;
    auto* c = new (std::nothrow) QX_OSAL_CondObject;
    if (!c) return QX_ERR_NO_MEMORY;
    if (pthread_cond_init(&c->c, nullptr) != 0) {
        delete c;
        return QX_ERR_FAILED;
    }
    c->mutex = mutex;
    *out = c;
    return QX_OK;
}

QX_Status QX_OSAL_Cond_Destroy(QX_OSAL_Cond* cond) {
    if (!cond || !*cond) return QX_ERR_BAD_ARGUMENT;
    pthread_cond_destroy(&(*cond)->c);
    delete *cond;
    *cond = nullptr;
    return QX_OK;
}

QX_Status QX_OSAL_Cond_Wait(QX_OSAL_Cond cond) {
    if (!cond) return QX_ERR_BAD_ARGUMENT;
    return pthread_cond_wait(&cond->c, &cond->mutex->m) == 0 ? QX_OK : QX_ERR_FAILED;
}

QX_Status QX_OSAL_Cond_TimedWait(QX_OSAL_Cond cond, const struct timespec* deadline) {
    if (!cond || !deadline || !valid_timespec(*deadline)) return QX_ERR_BAD_ARGUMENT;
    int rc = pthread_cond_timedwait(&cond->c, &cond->mutex->m, deadline);
    if (rc == 0) return QX_OK;
    if (rc == ETIMEDOUT) return QX_ERR_TIMEOUT;
    return rc == EINVAL ? QX_ERR_BAD_ARGUMENT : QX_ERR_FAILED;
}

QX_Status QX_OSAL_Cond_Signal(QX_OSAL_Cond cond) {
    if (!cond) return QX_ERR_BAD_ARGUMENT;
    return pthread_cond_signal(&cond->c) == 0 ? QX_OK : QX_ERR_FAILED;
}

QX_Status QX_OSAL_Cond_Broadcast(QX_OSAL_Cond cond) {
    if (!cond) return QX_ERR_BAD_ARGUMENT;
    return pthread_cond_broadcast(&cond->c) == 0 ? QX_OK : QX_ERR_FAILED;
}

// --- semaphore -------------------------------------------------------------

QX_Status QX_OSAL_Sem_Create(QX_OSAL_Sem* out, int initial) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    *out = nullptr;
    if (initial < 0 || static_cast<unsigned>(initial) > SEM_VALUE_MAX) return QX_ERR_OUT_OF_RANGE;
    auto* s = new (std::nothrow) QX_OSAL_SemObject;
    if (!s) return QX_ERR_NO_MEMORY;
    if (sem_init(&s->s, 0, static_cast<unsigned>(initial)) != 0) {
        delete s;
        return QX_ERR_FAILED;
    }
    *out = s;
    return QX_OK;
}

QX_Status QX_OSAL_Sem_Destroy(QX_OSAL_Sem* sem) {
    if (!sem || !*sem) return QX_ERR_BAD_ARGUMENT;
    if (sem_destroy(&(*sem)->s) != 0) return QX_ERR_FAILED;
    delete *sem;
    *sem = nullptr;
    return QX_OK;
}

QX_Status QX_OSAL_Sem_Wait(QX_OSAL_Sem sem) {
    if (!sem) return QX_ERR_BAD_ARGUMENT;
    while (sem_wait(&sem->s) != 0) {
        if (errno != EINTR) return QX_ERR_FAILED;
    }
    return QX_OK;
}

QX_Status QX_OSAL_Sem_TryWait(QX_OSAL_Sem sem) {
    if (!sem) return QX_ERR_BAD_ARGUMENT;
    while (sem_trywait(&sem->s) != 0) {
        if (errno == EAGAIN) return QX_ERR_NOT_READY;
        if (errno != EINTR) return QX_ERR_FAILED;
    }
    return QX_OK;
}

QX_Status QX_OSAL_Sem_TimedWait(QX_OSAL_Sem sem, uint64_t timeoutNs) {
    if (!sem) return QX_ERR_BAD_ARGUMENT;
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer does not know sem_clockwait and would report the
    // synchronisation it gives as races; its builds wait on the real-time clock.
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutNs / 1000000000u);
    deadline.tv_nsec += static_cast<long>(timeoutNs % 1000000000u);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(&sem->s, &deadline) != 0) {
#else
    const timespec deadline = monotonic_deadline(timeoutNs);
    while (sem_clockwait(&sem->s, CLOCK_MONOTONIC, &deadline) != 0) {
#endif
        if (errno == ETIMEDOUT) return QX_ERR_TIMEOUT;
        if (errno == EINVAL) return QX_ERR_BAD_ARGUMENT;
        if (errno != EINTR) return QX_ERR_FAILED;
    }
    return QX_OK;
}

QX_Status QX_OSAL_Sem_Post(QX_OSAL_Sem sem) {
    if (!sem) return QX_ERR_BAD_ARGUMENT;
    return sem_post(&sem->s) == 0 ? QX_OK : QX_ERR_FAILED;
}

QX_Status QX_OSAL_Sem_GetValue(QX_OSAL_Sem sem, int* value) {
    if (!sem || !value) return QX_ERR_BAD_ARGUMENT;
    return sem_getvalue(&sem->s, value) == 0 ? QX_OK : QX_ERR_FAILED;
}
