// The server threads of a remote-call server: one at first, one more whenever
// the queued requests outnumber the idle threads, at most 16. (Counting only
// idle threads would let a request that arrives before an idle thread has
// woken wait behind a busy handler while the pool still has room.)

#include "multicpu/rpc_internal.h"

namespace qx::cc {

namespace {
constexpr uint32_t kRunning = 1;
}

QX_Status RpcTaskPool_Init(RpcTaskPool* pool) {
    QX_Status st = QX_OSAL_Mutex_Create(&pool->mutex);
    if (st == QX_OK) st = QX_OSAL_Sem_Create(&pool->requests, 0);
    if (st != QX_OK) {
        if (pool->mutex) QX_OSAL_Mutex_Destroy(&pool->mutex);
        return st;
    }
    pool->idle = 0;
    pool->pending = 0;
    pool->count = 0;
    pool->flags.store(kRunning);
    return QX_OK;
}

bool RpcTaskPool_Running(const RpcTaskPool* pool) { return pool->flags.load() & kRunning; }

namespace {

// Under the pool mutex.
QX_Status add_thread(RpcTaskPool* pool, QX_OSAL_TaskEntry body, void* arg) {
    if (!RpcTaskPool_Running(pool)) return QX_OK;
    if (pool->count >= QX_CC_RPC_MAX_THREADS) return QX_ERR_FULL;
    QX_Status st = QX_OSAL_Task_CreateNamed(&pool->tasks[pool->count], body, arg, 0, "RPCSrv Task", 0, 0, 0);
    if (st == QX_OK) ++pool->count;
    return st;
}

}  // namespace

QX_Status RpcTaskPool_AddThread(RpcTaskPool* pool, QX_OSAL_TaskEntry body, void* arg) {
    QX_ASSERT(QX_OSAL_Mutex_Lock(pool->mutex) == QX_OK);
    QX_Status st = add_thread(pool, body, arg);
    QX_ASSERT(QX_OSAL_Mutex_Unlock(pool->mutex) == QX_OK);
    return st;
}

QX_Status RpcTaskPool_Queued(RpcTaskPool* pool, QX_OSAL_TaskEntry body, void* arg) {
    QX_ASSERT(QX_OSAL_Mutex_Lock(pool->mutex) == QX_OK);
    ++pool->pending;
    QX_Status st = pool->idle < pool->pending ? add_thread(pool, body, arg) : QX_OK;
    QX_ASSERT(QX_OSAL_Mutex_Unlock(pool->mutex) == QX_OK);
    return st;
}

QX_Status RpcTaskPool_Take(RpcTaskPool* pool, QX_OSAL_Ring* ring, void* block) {
    QX_ASSERT(QX_OSAL_Mutex_Lock(pool->mutex) == QX_OK);
    ++pool->idle;
    QX_ASSERT(QX_OSAL_Mutex_Unlock(pool->mutex) == QX_OK);
    QX_Status waited = QX_OSAL_Sem_Wait(pool->requests);
    QX_ASSERT(QX_OSAL_Mutex_Lock(pool->mutex) == QX_OK);
    --pool->idle;
    if (pool->pending) --pool->pending;
    QX_Status st = QX_ERR_ABORTED;
    if (RpcTaskPool_Running(pool)) st = waited == QX_OK ? QX_OSAL_Ring_Get(ring, block) : waited;
    QX_ASSERT(QX_OSAL_Mutex_Unlock(pool->mutex) == QX_OK);
    return st;
}

QX_Status RpcTaskPool_Stop(RpcTaskPool* pool) {
    QX_ASSERT(QX_OSAL_Mutex_Lock(pool->mutex) == QX_OK);
    pool->flags.fetch_and(~kRunning);
    uint32_t n = pool->count;
    QX_ASSERT(QX_OSAL_Mutex_Unlock(pool->mutex) == QX_OK);
    for (uint32_t i = 0; i < n; ++i) QX_OSAL_Sem_Post(pool->requests);
    for (uint32_t i = 0; i < n; ++i) {
        QX_Status st = QX_OSAL_Task_Join(&pool->tasks[i]);
        if (st != QX_OK) return st;
    }
    pool->count = 0;
    QX_Status st = QX_OSAL_Sem_Destroy(&pool->requests);
    if (st == QX_OK) st = QX_OSAL_Mutex_Destroy(&pool->mutex);
    return st;
}

}  // namespace qx::cc
