// Inside of remote calls: the pool of server threads of one remote-call server.
#pragma once

#include <atomic>

#include "multicpu/qx_cc.h"

namespace qx::cc {

struct RpcTaskPool {
    QX_OSAL_Mutex mutex = nullptr;     // guards idle, the thread list and taking from the ring
    uint32_t idle = 0;                 // threads waiting for a request
    uint32_t pending = 0;              // requests queued and not yet taken
    QX_OSAL_Sem requests = nullptr;    // counts queued requests
    QX_OSAL_Task tasks[QX_CC_RPC_MAX_THREADS] = {};
    uint32_t count = 0;
    std::atomic<uint32_t> flags{0};    // bit 0: running
};

QX_Status RpcTaskPool_Init(RpcTaskPool* pool);
bool RpcTaskPool_Running(const RpcTaskPool* pool);
// Adds a server thread ("RPCSrv Task") running body(arg); QX_ERR_FULL at 16.
QX_Status RpcTaskPool_AddThread(RpcTaskPool* pool, QX_OSAL_TaskEntry body, void* arg);
// A request was put into the ring (before its semaphore post): adds a thread
// when the idle threads do not cover the queued requests.
QX_Status RpcTaskPool_Queued(RpcTaskPool* pool, QX_OSAL_TaskEntry body, void* arg);
// A server thread's wait for its next request, taken from ring into block:
// QX_OK, QX_ERR_EMPTY for a post without a request, QX_ERR_ABORTED when the
// pool stops.
QX_Status RpcTaskPool_Take(RpcTaskPool* pool, QX_OSAL_Ring* ring, void* block);
// Stops and joins the threads in creation order, then frees the pool's objects.
QX_Status RpcTaskPool_Stop(RpcTaskPool* pool);

}  // namespace qx::cc
