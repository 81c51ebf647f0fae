// Inside of the message queues: the operations table that each queue kind
// fills, and the message store (ring, lock, counting semaphore) that every
// kind keeps its messages in.
#pragma once

#include <stdint.h>

#include "osal/qx_osal.h"

// Slots in this order; a kind leaves the slots it does not serve null.
struct QX_OSAL_MsgQOps {
    uint32_t type;
    QX_Status (*send)(QX_OSAL_MsgQ queue, const QX_OSAL_Msg* msg);
    QX_Status (*receive)(QX_OSAL_MsgQ queue, QX_OSAL_Msg* out, uint32_t timeoutMs);  // 0 = no limit
    QX_Status (*tryReceive)(QX_OSAL_MsgQ queue, QX_OSAL_Msg* out);
    uint32_t (*getId)(QX_OSAL_MsgQ queue);
    uint32_t (*getAddr)(QX_OSAL_MsgQ queue);
    // Releases what the kind holds and frees the object; returns the first error.
    QX_Status (*destroy)(QX_OSAL_MsgQ queue);
};

// Every queue object begins with this: kinds derive from it.
struct QX_OSAL_MsgQObject {
    const QX_OSAL_MsgQOps* ops = nullptr;
};

namespace qx::osal {

// Creates a queue of one kind; on failure *out stays null and nothing is kept.
using MsgQCreateFn = QX_Status (*)(QX_OSAL_MsgQ* out, uint32_t serviceId, int depth);

// The maker of a queue kind served by a layer above this one (the cross-CPU
// queues of the inter-CPU layer), handed over while the program starts; null
// takes it back. Without one, QX_OSAL_MsgQ_Create of that kind answers
// QX_ERR_NOT_IMPLEMENTED. False for the local kind and unknown kinds.
bool set_queue_kind(int type, MsgQCreateFn create);

// Messages of one queue: a ring of depth + 1 slots, a lock taken by every put
// and take (any number of senders and receivers), and a semaphore that counts
// the messages held, so each message is taken exactly once.
class MsgStore {
public:
    MsgStore() = default;
    ~MsgStore();
    MsgStore(const MsgStore&) = delete;
    MsgStore& operator=(const MsgStore&) = delete;

    // QX_ERR_BAD_ARGUMENT for a depth below 1 or too large, QX_ERR_NO_MEMORY.
    QX_Status init(int depth);
    // QX_ERR_FULL when depth messages are held.
    QX_Status put(const QX_OSAL_Msg& msg);
    // Waits at most timeoutMs (0 = no limit): QX_ERR_TIMEOUT.
    QX_Status take(QX_OSAL_Msg* out, uint32_t timeoutMs);
    // QX_ERR_NOT_READY when empty.
    QX_Status tryTake(QX_OSAL_Msg* out);
    uint32_t slots() const { return slots_; }

private:
    QX_Status takeOne(QX_OSAL_Msg* out);

    QX_OSAL_Ring* ring_ = nullptr;
    QX_OSAL_Mutex lock_ = nullptr;
    QX_OSAL_Sem count_ = nullptr;
    uint32_t slots_ = 0;
};

}  // namespace qx::osal
