// Inside of remote calls: the pool of server threads of one remote-call server.
#pragma once

#include <atomic>

#include "multicpu/qx_cc.h"

namespace qx::cc {

struct RpcTaskPool {
    QX_OSAL_Mutex mutex = nullptr;     // guards idle, the thread list and taking from the ring
    uint32_t idle = 0;                 // threads waiting for a request
    QX_OSAL_Sem requests = nullptr;    // counts queued requests
    QX_OSAL_Task tasks[QX_CC_RPC_MAX_THREADS] = {};
    uint32_t count = 0;
    std::atomic<uint32_t> flags{0};    // bit 0: running
};

QX_Status RpcTaskPool_Init(RpcTaskPool* pool);
bool RpcTaskPool_Running(const RpcTaskPool* pool);
// Adds a server thread ("RPCSrv Task") running body(arg) unless one is idle;
// QX_ERR_FULL at 16 threads.
QX_Status RpcTaskPool_Grow(RpcTaskPool* pool, QX_OSAL_TaskEntry body, void* arg);
// A server thread's wait for its next request, taken from ring into block:
// QX_OK, QX_ERR_EMPTY for a post without a request, QX_ERR_ABORTED when the
// pool stops.
QX_Status RpcTaskPool_Take(RpcTaskPool* pool, QX_OSAL_Ring* ring, void* block);
// Stops and joins the threads in creation order, then frees the pool's objects.
QX_Status RpcTaskPool_Stop(RpcTaskPool* pool);

}  // namespace qx::cc
