// Message queues: one interface over the queue kinds (local, cross-CPU), each
// kind serving the operations through its table. Every kind keeps its
// messages in a MsgStore. The cross-CPU kind belongs to the inter-CPU layer
// above, which hands its maker over with set_queue_kind.

#include <atomic>
#include <climits>
#include <new>

#include "osal/byte_order.h"
#include "osal/msgq_internal.h"

namespace qx::osal {

namespace {

// A parameter passes only when no bit above 31 is set, because each parameter gets a 32-bit wire
// field.
bool fits_u32(uintptr_t v) { return (static_cast<uint64_t>(v) >> 32) == 0; }

}  // namespace

// The mutex and semaphore are destroyed only if created, so this also serves a store whose init
// failed part way.
MsgStore::~MsgStore() {
    QX_OSAL_Ring_Free(&ring_);
    if (lock_) QX_OSAL_Mutex_Destroy(&lock_);
    if (count_) QX_OSAL_Sem_Destroy(&count_);
}

// The ring gets depth+1 slots, so depth 4 gives 5. A second init is refused because ring_ is
// already set. The semaphore starts at 0 and counts held messages. slots_ is set only when all
// three steps succeed.
QX_Status MsgStore::init(int depth) {
    if (depth < 1 || ring_) return QX_ERR_BAD_ARGUMENT;
    const uint32_t slots = static_cast<uint32_t>(depth) + 1;
    QX_Status st = QX_OSAL_Ring_Alloc(&ring_, slots, sizeof(QX_OSAL_Msg));
    if (st == QX_OK) st = QX_OSAL_Mutex_Create(&lock_);
    if (st == QX_OK) st = QX_OSAL_Sem_Create(&count_, 0);
    if (st == QX_OK) slots_ = slots;
    return st;
}

// The semaphore is posted only after the message is in the ring, so a woken taker finds it. When
// Ring_Put fails, the count stays and its error is returned.
QX_Status MsgStore::put(const QX_OSAL_Msg& msg) {
    QX_ASSERT(QX_OSAL_Mutex_Lock(lock_) == QX_OK);
    QX_Status st = QX_OSAL_Ring_Put(ring_, &msg);
    if (st == QX_OK) st = QX_OSAL_Sem_Post(count_);
    QX_ASSERT(QX_OSAL_Mutex_Unlock(lock_) == QX_OK);
    return st;
}

// The semaphore said a message is held: take it under the lock.
QX_Status MsgStore::takeOne(QX_OSAL_Msg* out) {
    QX_ASSERT(QX_OSAL_Mutex_Lock(lock_) == QX_OK);
    QX_Status st = QX_OSAL_Ring_Get(ring_, out);
    QX_ASSERT(QX_OSAL_Mutex_Unlock(lock_) == QX_OK);
    return st == QX_OK ? QX_OK : QX_ERR_FAILED;
}

// A timeout of 0 waits without limit rather than polling. Milliseconds become nanoseconds, so 50
// gives 50,000,000. A failed wait returns its own status.
QX_Status MsgStore::take(QX_OSAL_Msg* out, uint32_t timeoutMs) {
    QX_Status st = timeoutMs == 0 ? QX_OSAL_Sem_Wait(count_)
                                  : QX_OSAL_Sem_TimedWait(count_, uint64_t{timeoutMs} * 1000000u);
    return st == QX_OK ? takeOne(out) : st;
}

QX_Status MsgStore::tryTake(QX_OSAL_Msg* out) {
    QX_Status st = QX_OSAL_Sem_TryWait(count_);
    return st == QX_OK ? takeOne(out) : st;
}

namespace {

// --- local queues ------------------------------------------------------------

struct LocalQueue : QX_OSAL_MsgQObject {
    // The handle points to this object, so each operation casts the handle back to reach the
    // store.
    MsgStore store;
};

LocalQueue* local(QX_OSAL_MsgQ q) { return static_cast<LocalQueue*>(q); }

QX_Status local_send(QX_OSAL_MsgQ q, const QX_OSAL_Msg* msg) { return local(q)->store.put(*msg); }
QX_Status local_receive(QX_OSAL_MsgQ q, QX_OSAL_Msg* out, uint32_t timeoutMs) {
    return local(q)->store.take(out, timeoutMs);
}
QX_Status local_try_receive(QX_OSAL_MsgQ q, QX_OSAL_Msg* out) { return local(q)->store.tryTake(out); }
QX_Status local_destroy(QX_OSAL_MsgQ q) {
    delete local(q);
    return QX_OK;
}

// getId and getAddr are null, so GetId and GetAddr give 0 for local queues.
const QX_OSAL_MsgQOps kLocalOps = {
    QX_OSAL_MSGQ_LOCAL, local_send, local_receive, local_try_receive, nullptr, nullptr, local_destroy,
};

// serviceId is unused. A depth below 1 fails init; the queue is then deleted and *out left
// untouched.
QX_Status create_local(QX_OSAL_MsgQ* out, uint32_t /*serviceId*/, int depth) {
    auto* q = new (std::nothrow) LocalQueue;
    if (!q) return QX_ERR_NO_MEMORY;
    q->ops = &kLocalOps;
    QX_Status st = q->store.init(depth);
    if (st != QX_OK) {
        delete q;
        return st;
    }
    *out = q;
    return QX_OK;
}

// --- the kinds -----------------------------------------------------------------

struct Kind {
    int type;
    // The field is atomic so a maker installed by set_queue_kind can be read concurrently by
    // QX_OSAL_MsgQ_Create.
    std::atomic<MsgQCreateFn> create;  // null: kind not built into this program
};

// constinit fills the table before any dynamic initialisation, so set_queue_kind may run from
// other static initialisers.
constinit Kind g_kinds[] = {
    {QX_OSAL_MSGQ_LOCAL, create_local},
    {QX_OSAL_MSGQ_CROSS_CPU, nullptr},
};

}  // namespace

// The local maker cannot be replaced, and an unknown type gives false. Passing null turns the kind
// off again, and Create then answers NOT_IMPLEMENTED.
bool set_queue_kind(int type, MsgQCreateFn create) {
    if (type == QX_OSAL_MSGQ_LOCAL) return false;
    for (Kind& k : g_kinds) {
        if (k.type != type) continue;
        k.create.store(create);
        return true;
    }
    return false;
}

}  // namespace qx::osal

using namespace qx::osal;
using qx::get_le32;
using qx::put_le32;

// The wire form is 12 little-endian bytes: code, param1, param2. An oversized parameter is refused
// before anything is written.
QX_Status QX_OSAL_Msg_Encode(const QX_OSAL_Msg* msg, uint8_t out[QX_OSAL_MSG_WIRE_SIZE]) {
    if (!msg || !out) return QX_ERR_BAD_ARGUMENT;
    if (!fits_u32(msg->param1) || !fits_u32(msg->param2)) return QX_ERR_OUT_OF_RANGE;
    put_le32(out, msg->code);
    put_le32(out + 4, static_cast<uint32_t>(msg->param1));
    put_le32(out + 8, static_cast<uint32_t>(msg->param2));
    return QX_OK;
}

// Each parameter is widened back from its 32-bit field.
QX_Status QX_OSAL_Msg_Decode(const uint8_t in[QX_OSAL_MSG_WIRE_SIZE], QX_OSAL_Msg* msg) {
    if (!in || !msg) return QX_ERR_BAD_ARGUMENT;
    msg->code = get_le32(in);
    msg->param1 = get_le32(in + 4);
    msg->param2 = get_le32(in + 8);
    return QX_OK;
}

// *out is nulled first, so every failure leaves it null. An unknown type gives BAD_ARGUMENT, and a
// kind without a maker gives NOT_IMPLEMENTED.
QX_Status QX_OSAL_MsgQ_Create(QX_OSAL_MsgQ* out, int type, uint32_t serviceId, int depth) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    *out = nullptr;
    for (const Kind& k : g_kinds) {
        if (k.type != type) continue;
        MsgQCreateFn create = k.create.load();
        if (!create) return QX_ERR_NOT_IMPLEMENTED;
        QX_OSAL_MsgQ q = nullptr;
        QX_Status st = create(&q, serviceId, depth);
        if (st == QX_OK) *out = q;
        return st;
    }
    return QX_ERR_BAD_ARGUMENT;
}

// The handle is nulled even when destroy fails, so the queue cannot be destroyed twice through it.
QX_Status QX_OSAL_MsgQ_Destroy(QX_OSAL_MsgQ* queue) {
    if (!queue || !*queue || !(*queue)->ops || !(*queue)->ops->destroy) return QX_ERR_BAD_ARGUMENT;
    QX_Status st = (*queue)->ops->destroy(*queue);
    *queue = nullptr;
    return st;
}

int QX_OSAL_MsgQ_GetType(QX_OSAL_MsgQ queue) {
    return queue && queue->ops ? static_cast<int>(queue->ops->type) : 0;
}

uint32_t QX_OSAL_MsgQ_GetId(QX_OSAL_MsgQ queue) {
    return queue && queue->ops && queue->ops->getId ? queue->ops->getId(queue) : 0;
}

uint32_t QX_OSAL_MsgQ_GetAddr(QX_OSAL_MsgQ queue) {
    return queue && queue->ops && queue->ops->getAddr ? queue->ops->getAddr(queue) : 0;
}

QX_Status QX_OSAL_MsgQ_Send(QX_OSAL_MsgQ queue, const QX_OSAL_Msg* msg) {
    if (!queue || !msg || !queue->ops || !queue->ops->send) return QX_ERR_BAD_ARGUMENT;
    return queue->ops->send(queue, msg);
}

// A timeout of 0 means the local kind waits until a message arrives.
QX_Status QX_OSAL_MsgQ_Receive(QX_OSAL_MsgQ queue, QX_OSAL_Msg* out) {
    return QX_OSAL_MsgQ_TimedReceive(queue, out, 0);
}

QX_Status QX_OSAL_MsgQ_TimedReceive(QX_OSAL_MsgQ queue, QX_OSAL_Msg* out, uint32_t timeoutMs) {
    if (!queue || !out || !queue->ops || !queue->ops->receive) return QX_ERR_BAD_ARGUMENT;
    return queue->ops->receive(queue, out, timeoutMs);
}

QX_Status QX_OSAL_MsgQ_TryReceive(QX_OSAL_MsgQ queue, QX_OSAL_Msg* out) {
    if (!queue || !out || !queue->ops || !queue->ops->tryReceive) return QX_ERR_BAD_ARGUMENT;
    return queue->ops->tryReceive(queue, out);
}
