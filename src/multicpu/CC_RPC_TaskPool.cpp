// The server threads of a remote-call server: one at first, one more whenever
// a request finds none idle, at most 16.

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
    pool->count = 0;
    pool->flags.store(kRunning);
    return QX_OK;
}

bool RpcTaskPool_Running(const RpcTaskPool* pool) { return pool->flags.load() & kRunning; }

QX_Status RpcTaskPool_Grow(RpcTaskPool* pool, QX_OSAL_TaskEntry body, void* arg) {
    QX_ASSERT(QX_OSAL_Mutex_Lock(pool->mutex) == QX_OK);
    QX_Status st = QX_OK;
    if (!RpcTaskPool_Running(pool) || pool->idle > 0) {
        // nothing to do
    } else if (pool->count >= QX_CC_RPC_MAX_THREADS) {
        st = QX_ERR_FULL;
    } else {
        st = QX_OSAL_Task_CreateNamed(&pool->tasks[pool->count], body, arg, 0, "RPCSrv Task", 0, 0, 0);
        if (st == QX_OK) ++pool->count;
    }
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
