// Remote calls: the client side (a pool of up to 64 call slots, each with its
// own reply port and semaphore) and the server side (a request ring and a pool
// of server threads per server), and parameter packing.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "multicpu/cc_internal.h"
#include "multicpu/rpc_internal.h"

using namespace qx::cc;

namespace {

constexpr uint32_t kRequestRingSlots = 63;  // at most 62 pending requests
// CreateServer refuses a table whose end marker is not found within the first 0xFFFF entries, so
// at most 65534 functions are accepted.
constexpr uint32_t kMaxTableRows = 0xFFFF;
// When a time-out pushes the retired list past this size, the oldest retired port is unbound.
constexpr size_t kRetiredPortsKept = QX_CC_RPC_MAX_SLOTS;
constexpr size_t kHandlerRoom = 256;  // a handler may write up to 255 bytes

// A slot's call state: a generation in the upper bits, the phase in the lowest two.
constexpr uint32_t kIdle = 0, kWaiting = 1, kReplying = 2, kPhaseMask = 3, kGenerationStep = 4;

// Stays null until set_rpc_shm_ops is called. Until then, calls too large for inline data fail
// with QX_ERR_NO_MEMORY, and servers answer shared-block requests with QX_CC_RPC_STATUS_FAILED.
std::atomic<const RpcShmOps*> g_shm{nullptr};

uint8_t* block_data(QX_CC_IccMsg* m) { return m->bytes + at::rpcData; }

QX_CC_IccAddr requester_of(const QX_CC_IccMsg* m) {
    return QX_CC_IccAddr{m->bytes[at::srcCpu], m->bytes[at::srcProc], get16(m, at::srcPort)};
}

// The reply payload is the reply length plus 8, the same rule the client uses for requests: 20
// reply bytes give 28. A nonzero trace byte sends the whole payload so that the trace bytes at the
// end of the block travel too.
uint8_t reply_payload(const QX_CC_IccMsg* m, uint8_t replyLength) {
    return m->bytes[at::rpcTrace] ? QX_CC_MSG_MAX_PAYLOAD : static_cast<uint8_t>(replyLength + 8);
}

}  // namespace

// --- client slots ----------------------------------------------------------------

struct QX_CC_RpcSlot {
    // Position in g_pool.slots and in the free bitmap: index 10 is byte 1, bit 2.
    uint32_t index = 0;
    uint32_t serviceId = 0;
    QX_CC_Port port{};                   // the current reply port (the owner's)
    // Atomic copy of port.port, read by rpc_reply on the dispatcher thread while retire_port may
    // be replacing the port on the caller's thread.
    std::atomic<uint16_t> currentPort{0};
    // The server the reply must come from; rpc_reply compares the block's source cpu, process and
    // port against it.
    std::atomic<uint32_t> server{0};     // QX_CC_IccAddr as u32
    QX_OSAL_Sem reply = nullptr;
    // The caller moves it from idle to waiting. The callback claims a reply by moving waiting to
    // replying and then back to idle. disarm moves waiting to idle. Each call raises the
    // generation by 4.
    std::atomic<uint32_t> state{kIdle};
    bool retired = false;  // timed out and no new reply port: never used again
    // The call in progress; read by the reply callback once it owns the reply.
    void* buffer = nullptr;
    uint8_t* length = nullptr;
    uint16_t* status = nullptr;
    // The caller's buffer size, taken from *length before the call.
    uint8_t room = 0;
    bool shmCall = false;
    QX_Status result = QX_OK;
    // Trace bytes copied from the last reply.
    uint8_t trace[kTraceMax] = {};
    std::atomic<uint32_t> inFlight{0}, failedCalls{0}, goodReplies{0}, badReplies{0};
};

namespace {

// The mutex guards the bitmap, slots, count and retired. Slots are made on demand, in index order,
// up to QX_CC_RPC_MAX_SLOTS; count is how many exist.
struct SlotPool {
    QX_OSAL_Mutex mutex = nullptr;
    uint8_t bitmap[QX_CC_RPC_MAX_SLOTS / 8] = {};  // bit j of byte i set: slot 8i + j free
    QX_CC_RpcSlot* slots[QX_CC_RPC_MAX_SLOTS] = {};
    uint32_t count = 0;
    std::deque<QX_CC_Port> retired;  // reply ports of timed-out calls, still bound so late replies die there
};

SlotPool g_pool;

// Runs on the dispatcher thread for a slot's reply port. The reply must name the current port,
// come from the awaited server, carry the reply flag and RPC kind, and find the slot waiting. The
// compare-exchange to replying then claims it. disarm competes on the same state, so either the
// callback or the caller owns the call, never both.
int rpc_reply(void* context, QX_CC_IccMsg* m) {
    auto* s = static_cast<QX_CC_RpcSlot*>(context);
    uint32_t seen = s->state.load(std::memory_order_acquire);
    QX_CC_IccAddr server = QX_CC_IccAddr_FromU32(s->server.load());
    if (get16(m, at::dstPort) != s->currentPort.load() || (seen & kPhaseMask) != kWaiting ||
        m->bytes[at::srcCpu] != server.cpu || m->bytes[at::srcProc] != server.process ||
        get16(m, at::srcPort) != server.port || !(m->bytes[at::rpcFlags] & kRpcReply) ||
        m->bytes[at::kind] != QX_CC_KIND_RPC ||
        !s->state.compare_exchange_strong(seen, (seen & ~kPhaseMask) | kReplying, std::memory_order_acq_rel)) {
        // Not the awaited reply (late, repeated, or from elsewhere): dropped.
        ++s->badReplies;
        return QX_ERR_BAD_MESSAGE;
    }
    uint16_t status = get16(m, at::rpcStatus);
    uint8_t length = m->bytes[at::rpcLength];
    bool shm = m->bytes[at::rpcFlags] & kRpcShm;
    s->result = QX_OK;
    // Example: with room 10, an inline reply of 12 bytes is refused. A shared-block flag that
    // differs from the call's is refused too.
    if (shm != s->shmCall || (!shm && (length > QX_CC_RPC_MAX_INLINE || length > s->room))) {
        // Would overflow the caller's buffer or is not a reply to this call.
        s->result = QX_ERR_BAD_MESSAGE;
        *s->status = QX_CC_RPC_STATUS_FAILED;
        *s->length = 0;
        ++s->badReplies;
    } else {
        // For shared-block calls the length comes from the reply's shared length, clamped to room.
        // The data itself stays in the shared block until call_on_slot copies it back.
        if (shm) {
            *s->length = static_cast<uint8_t>(std::min<uint32_t>(get32(m, at::rpcShmLength), s->room));
        } else {
            std::memcpy(s->buffer, block_data(m), length);
            *s->length = length;
        }
        *s->status = status;
        if (status == QX_CC_RPC_STATUS_OK)
            ++s->goodReplies;
        else
            ++s->badReplies;
    }
    trace_stamp(m, 7);
    // The trace bytes sit at the end of the block and end just before byte 127.
    if (unsigned t = trace_length(m)) std::memcpy(s->trace, m->bytes + 127 - t, t);
    // Back to idle with the same generation. The release store publishes result, status and length
    // to call_on_slot.
    s->state.store((seen & ~kPhaseMask) | kIdle, std::memory_order_release);
    QX_Status st = QX_OSAL_Sem_Post(s->reply);
    QX_OSAL_Task_Yield();
    return st;
}

// Each slot gets its own semaphore and a reply port picked from the free ports. On any failure,
// what was made is undone and null returns.
QX_CC_RpcSlot* new_slot(uint32_t index) {
    auto* s = new (std::nothrow) QX_CC_RpcSlot;
    if (!s) return nullptr;
    s->index = index;
    if (QX_OSAL_Sem_Create(&s->reply, 0) != QX_OK) {
        delete s;
        return nullptr;
    }
    if (QX_CC_Port_Register(&s->port, QX_CC_GetDispatcher(), s, rpc_reply, 0, QX_CC_PORT_ATTRIBUTE,
                            QX_CC_KIND_RPC) != QX_OK) {
        QX_OSAL_Sem_Destroy(&s->reply);
        delete s;
        return nullptr;
    }
    s->currentPort = s->port.port;
    return s;
}

// The caller takes back a call that has no reply yet; false when the reply
// callback owns it already (it posts the semaphore when done).
bool disarm(QX_CC_RpcSlot* s) {
    uint32_t seen = s->state.load();
    return (seen & kPhaseMask) == kWaiting && s->state.compare_exchange_strong(seen, (seen & ~kPhaseMask) | kIdle);
}

// After a time-out the slot answers on a new port, so a late reply (which
// carries no call number) can never be taken for the next call's. The old
// port stays bound for a while and drops what still arrives.
void retire_port(QX_CC_RpcSlot* s) {
    QX_CC_Port fresh{};
    if (QX_CC_Port_Register(&fresh, QX_CC_GetDispatcher(), s, rpc_reply, 0, QX_CC_PORT_ATTRIBUTE, QX_CC_KIND_RPC) !=
        QX_OK) {
        // Without a new port, a late reply could be taken for a later call, so the slot is taken
        // out of use: RpcSlot_Put will not mark it free.
        s->retired = true;
        return;
    }
    QX_CC_Port old = s->port;
    s->port = fresh;
    s->currentPort = fresh.port;
    QX_ASSERT(QX_OSAL_Mutex_Lock(g_pool.mutex) == QX_OK);
    g_pool.retired.push_back(old);
    QX_CC_Port oldest{};
    bool drop = g_pool.retired.size() > kRetiredPortsKept;
    if (drop) {
        oldest = g_pool.retired.front();
        g_pool.retired.pop_front();
    }
    QX_ASSERT(QX_OSAL_Mutex_Unlock(g_pool.mutex) == QX_OK);
    // The oldest retired port is unbound after the pool mutex has been released.
    if (drop) QX_CC_Port_Unregister(&oldest);
}

// Parameters up to QX_CC_RPC_MAX_INLINE travel in the block, so 40 bytes give a payload of 48.
// Larger ones are copied into a shared block whose handle the request carries, and *length reads 8
// for the rest of the call. The slot is armed before sending, so a reply that arrives at once is
// accepted.
QX_Status call_on_slot(QX_CC_RpcSlot* s, uint32_t serviceId, const QX_CC_IccAddr& server, uint16_t fn,
                       void* params, uint8_t* length, uint16_t* status, uint64_t timeoutNs) {
    const uint8_t room = *length;
    QX_CC_IccMsg m;
    std::memset(m.bytes, 0, sizeof m.bytes);
    put16(&m, at::rpcFunction, fn);
    uint32_t handle = 0;
    void* shmBlock = nullptr;
    uint8_t payload;
    if (room <= QX_CC_RPC_MAX_INLINE) {
        m.bytes[at::rpcLength] = room;
        std::memcpy(block_data(&m), params, room);
        payload = static_cast<uint8_t>(room + 8);
    } else {
        const RpcShmOps* shm = g_shm.load();
        if (shm) shmBlock = shm->malloc(&handle, room);
        if (!shmBlock) return QX_ERR_NO_MEMORY;
        std::memcpy(shmBlock, params, room);
        m.bytes[at::rpcFlags] = kRpcShm;
        m.bytes[at::rpcLength] = 8;
        put32(&m, at::rpcShmLength, room);
        put32(&m, at::rpcShmHandle, handle);
        *length = 8;
        payload = 16;
    }
    trace_stamp(&m, 0);

    s->serviceId = serviceId;
    s->server = QX_CC_IccAddr_ToU32(&server);
    s->buffer = params;
    s->length = length;
    s->status = status;
    s->room = room;
    s->shmCall = shmBlock != nullptr;
    s->result = QX_OK;
    ++s->inFlight;
    // A new generation per call makes the state value differ from every earlier call's, so the
    // callback's compare-exchange cannot succeed on an old value.
    uint32_t generation = (s->state.load() & ~kPhaseMask) + kGenerationStep;
    s->state.store(generation | kWaiting, std::memory_order_release);

    QX_Status st = QX_CC_Port_SendMsg(&s->port, &server, &m, payload);
    if (st != QX_OK) {
        // If the callback has already claimed the call, its post is awaited so the semaphore keeps
        // no leftover count for the next call.
        if (!disarm(s)) QX_OSAL_Sem_Wait(s->reply);
        ++s->failedCalls;
        if (shmBlock) g_shm.load()->free(&handle);  // the server never saw it
        *length = room;
        return st;
    }
    // A time-out of 0 waits without limit.
    st = timeoutNs ? QX_OSAL_Sem_TimedWait(s->reply, timeoutNs) : QX_OSAL_Sem_Wait(s->reply);
    if (st != QX_OK) {
        if (disarm(s)) {
            ++s->failedCalls;
            // Once disarmed, no reply can be taken for this call. The slot moves to a new port so
            // the late reply dies on the old one.
            retire_port(s);
            // A shared block of a call that timed out may still be in the
            // server's hands: it is not freed.
            return st;
        }
        QX_OSAL_Sem_Wait(s->reply);  // the reply is being copied right now
    }
    // Pairs with the callback's release store: what it wrote is visible here.
    (void)s->state.load(std::memory_order_acquire);
    if (shmBlock) {
        // *length here is the shared length already clamped to room by the callback.
        if (s->result == QX_OK) std::memcpy(params, shmBlock, *length);
        QX_Status freed = g_shm.load()->free(&handle);
        if (freed != QX_OK && s->result == QX_OK) return freed;
    }
    return s->result;
}

}  // namespace

// A second call returns QX_ERR_FAILED while the mutex exists; every bitmap bit starts clear
// because no slot has been made yet.
QX_Status RpcSlotPool_Init(void) {
    if (g_pool.mutex) return QX_ERR_FAILED;
    QX_Status st = QX_OSAL_Mutex_Create(&g_pool.mutex);
    if (st != QX_OK) return st;
    std::memset(g_pool.bitmap, 0, sizeof g_pool.bitmap);  // no slot exists yet
    std::fill(std::begin(g_pool.slots), std::end(g_pool.slots), nullptr);
    g_pool.count = 0;
    return QX_OK;
}

// Unbinds each slot's reply port, destroys its semaphore and frees it. It then unbinds every
// retired port and resets the pool to empty.
QX_Status RpcSlotPool_Exit(void) {
    if (!g_pool.mutex) return QX_ERR_NOT_READY;
    QX_OSAL_Mutex_Destroy(&g_pool.mutex);
    for (uint32_t i = 0; i < g_pool.count; ++i) {
        QX_CC_RpcSlot* s = g_pool.slots[i];
        QX_CC_Port_Unregister(&s->port);
        QX_OSAL_Sem_Destroy(&s->reply);
        delete s;
    }
    for (QX_CC_Port& p : g_pool.retired) QX_CC_Port_Unregister(&p);
    g_pool.retired.clear();
    std::memset(g_pool.bitmap, 0, sizeof g_pool.bitmap);
    std::fill(std::begin(g_pool.slots), std::end(g_pool.slots), nullptr);
    g_pool.count = 0;
    return QX_OK;
}

// Takes the lowest free bit: byte 0b00000110 at byte i gives bit 1, so slot 8i+1. With no free
// slot and fewer than the maximum made, it creates the next one and hands it out without setting
// its bit. Returns null when every slot is busy or creation fails.
QX_CC_RpcSlot* RpcSlot_Get(void) {
    if (!g_pool.mutex) return nullptr;
    QX_ASSERT(QX_OSAL_Mutex_Lock(g_pool.mutex) == QX_OK);
    QX_CC_RpcSlot* s = nullptr;
    for (uint32_t i = 0; i < sizeof g_pool.bitmap && !s; ++i) {
        if (!g_pool.bitmap[i]) continue;
        uint32_t bit = static_cast<uint32_t>(std::countr_zero(g_pool.bitmap[i]));
        g_pool.bitmap[i] = static_cast<uint8_t>(g_pool.bitmap[i] & ~(1u << bit));
        s = g_pool.slots[i * 8 + bit];
    }
    if (!s && g_pool.count < QX_CC_RPC_MAX_SLOTS) {
        s = new_slot(g_pool.count);
        if (s) g_pool.slots[g_pool.count++] = s;
    }
    QX_ASSERT(QX_OSAL_Mutex_Unlock(g_pool.mutex) == QX_OK);
    return s;
}

QX_Status RpcSlot_Put(QX_CC_RpcSlot* s) {
    // Refused unless the pointer is the pool's own slot at its index.
    if (!s || s->index >= QX_CC_RPC_MAX_SLOTS || g_pool.slots[s->index] != s || !g_pool.mutex)
        return QX_ERR_BAD_ARGUMENT;
    if (s->retired) return QX_OK;  // it keeps its index but is never handed out again
    QX_ASSERT(QX_OSAL_Mutex_Lock(g_pool.mutex) == QX_OK);
    // Sets the slot's free bit: index 10 sets bit 2 of byte 1.
    g_pool.bitmap[s->index / 8] = static_cast<uint8_t>(g_pool.bitmap[s->index / 8] | 1u << (s->index % 8));
    QX_ASSERT(QX_OSAL_Mutex_Unlock(g_pool.mutex) == QX_OK);
    return QX_OK;
}

uint32_t RpcSlot_Index(const QX_CC_RpcSlot* s) { return s ? s->index : UINT32_MAX; }

// Prints one row per bitmap byte, bit 0 first, with 1 marking a free slot.
void RpcSlotPool_Dump(void) {
    printf("-------------------------------\n");
    printf(" 0 1 2 3 4 5 6 7\n");
    for (uint8_t byte : g_pool.bitmap) {
        for (int bit = 0; bit < 8; ++bit) printf(" %d", (byte >> bit) & 1);
        printf("\n");
    }
    printf("-------------------------------\n");
}

// *length gives the buffer size on entry and the reply length on return. Each call borrows a slot
// and gives it back, and returns QX_ERR_FAILED when no slot is available.
QX_Status QX_CC_RPC_Call(uint32_t serviceId, uint16_t functionId, void* parameters, uint8_t* length,
                         uint16_t* status, uint64_t timeoutNs) {
    if (!parameters || !length || !status) return QX_ERR_BAD_ARGUMENT;
    QX_CC_ServiceRecord r;
    QX_Status st = lookup_service(serviceId, &r);
    if (st != QX_OK) return st;
    QX_CC_RpcSlot* s = RpcSlot_Get();
    if (!s) return QX_ERR_FAILED;
    st = call_on_slot(s, serviceId, QX_CC_IccAddr{r.cpu, r.process, r.port}, functionId, parameters, length,
                      status, timeoutNs);
    RpcSlot_Put(s);
    return st;
}

namespace qx::cc {
void set_rpc_shm_ops(const RpcShmOps* ops) { g_shm.store(ops); }
}  // namespace qx::cc

// --- servers ----------------------------------------------------------------------

namespace {

// One handler per function id, with success and failure counts per function.
struct FuncRow {
    uint16_t id = 0;
    QX_CC_RpcHandler handler = nullptr;
    std::atomic<uint32_t> ok{0}, failed{0};
};

}  // namespace

// rows are sorted by id for find_row. portBound and poolUp record what release_server must undo.
struct QX_CC_RpcServerObject {
    uint32_t serviceId = 0;
    QX_CC_Port port{};
    bool portBound = false;
    QX_OSAL_Ring* ring = nullptr;
    std::unique_ptr<FuncRow[]> rows;
    uint32_t rowCount = 0;
    RpcTaskPool pool;
    bool poolUp = false;
    std::atomic<uint32_t> ok{0}, failed{0}, replies{0}, replyFailures{0}, takeFailures{0};
};

namespace {

// Binary search over the sorted rows. With duplicate ids it returns whichever equal row the search
// meets first.
FuncRow* find_row(QX_CC_RpcServerObject* srv, uint16_t id) {
    int low = 0, high = static_cast<int>(srv->rowCount) - 1;  // an empty table finds nothing
    while (low <= high) {
        int mid = (low + high) / 2;
        if (srv->rows[mid].id == id) return &srv->rows[mid];
        if (srv->rows[mid].id < id)
            low = mid + 1;
        else
            high = mid - 1;
    }
    return nullptr;
}

// Turns the request block into the reply in place and sends it back to the request's source
// address. replies counts attempts; failed sends also count in replyFailures.
void send_reply(QX_CC_RpcServerObject* srv, QX_CC_IccMsg* b, uint16_t status, uint8_t replyLength) {
    b->bytes[at::rpcFlags] |= kRpcReply;
    put16(b, at::rpcStatus, status);
    b->bytes[at::rpcLength] = replyLength;
    trace_stamp(b, 4);
    QX_CC_IccAddr to = requester_of(b);
    ++srv->replies;
    if (QX_CC_Port_SendMsg(&srv->port, &to, b, reply_payload(b, replyLength)) != QX_OK) ++srv->replyFailures;
}

void account(QX_CC_RpcServerObject* srv, FuncRow* row, bool good) {
    if (good) {
        ++srv->ok;
        if (row) ++row->ok;
    } else {
        ++srv->failed;
        if (row) ++row->failed;
    }
}

// Handles three cases: unknown function or missing handler, shared-block parameters, and inline
// parameters. Each sends exactly one reply.
void serve_one(QX_CC_RpcServerObject* srv, QX_CC_IccMsg* b, uint8_t* scratch) {
    trace_stamp(b, 3);
    FuncRow* row = find_row(srv, get16(b, at::rpcFunction));
    uint16_t status = QX_CC_RPC_STATUS_OK;
    if (!row || !row->handler) {
        // The first eight parameter bytes stay as they came.
        account(srv, nullptr, false);
        return send_reply(srv, b, row ? QX_CC_RPC_STATUS_NO_HANDLER : QX_CC_RPC_STATUS_NO_FUNCTION, 8);
    }
    if (b->bytes[at::rpcFlags] & kRpcShm) {
        uint32_t handle = get32(b, at::rpcShmHandle);
        uint32_t size = get32(b, at::rpcShmLength);
        const RpcShmOps* shm = g_shm.load();
        // Sizes above 255 are refused because the handler's length is a single byte.
        void* params = shm && size <= UINT8_MAX ? shm->getAddr(&handle) : nullptr;
        if (params && !(shm->holds && shm->holds(params, size))) params = nullptr;  // runs past the window
        uint8_t length = static_cast<uint8_t>(size);
        if (!params) {
            status = QX_CC_RPC_STATUS_FAILED;  // the handler is not called
            length = 0;
            account(srv, row, false);
        } else {
            // The handler works directly in the shared block.
            int rc = row->handler(&status, params, &length, 0);
            account(srv, row, rc == 0);
            if (rc != 0) status = QX_CC_RPC_STATUS_FAILED;
            if (length > size) {  // beyond the shared block
                status = QX_CC_RPC_STATUS_FAILED;
                length = 0;
            }
        }
        // The client reads this shared length and clamps it to its room.
        put32(b, at::rpcShmLength, length);
        return send_reply(srv, b, status, 8);
    }
    uint8_t inLength = b->bytes[at::rpcLength];
    // An inline length beyond QX_CC_RPC_MAX_INLINE is answered with failure, and the handler is
    // not called.
    if (inLength > QX_CC_RPC_MAX_INLINE) {
        account(srv, row, false);
        return send_reply(srv, b, QX_CC_RPC_STATUS_FAILED, 0);
    }
    // The handler works on a copy with room for any length it may claim.
    std::memcpy(scratch, block_data(b), inLength);
    // Example: with 10 input bytes, bytes 10 to 255 of scratch are zero, so the handler never
    // reads leftovers from an earlier request.
    std::memset(scratch + inLength, 0, kHandlerRoom - inLength);
    uint8_t length = inLength;
    int rc = row->handler(&status, scratch, &length, 0);
    account(srv, row, rc == 0);
    if (rc != 0) status = QX_CC_RPC_STATUS_FAILED;
    // Output that cannot fit inline is replaced with an empty failed reply.
    if (length > QX_CC_RPC_MAX_INLINE) {
        status = QX_CC_RPC_STATUS_FAILED;
        length = 0;
    }
    std::memcpy(block_data(b), scratch, length);
    send_reply(srv, b, status, length);
}

// Each pool thread loops until RpcTaskPool_Take returns QX_ERR_ABORTED after the pool stops.
// scratch is the thread's own, kHandlerRoom bytes long.
void* server_thread(void* arg) {
    auto* srv = static_cast<QX_CC_RpcServerObject*>(arg);
    QX_CC_IccMsg block;
    uint8_t scratch[kHandlerRoom];
    for (;;) {
        QX_Status st = RpcTaskPool_Take(&srv->pool, srv->ring, &block);
        if (st == QX_ERR_ABORTED) break;
        if (st != QX_OK) {
            ++srv->takeFailures;
            continue;
        }
        serve_one(srv, &block, scratch);
    }
    return nullptr;
}

// Runs on the dispatcher thread. It refuses replies, blocks of another kind, and any request once
// the pool has stopped. The request is counted as queued before the semaphore is posted, so the
// pool can add a thread before a waiter takes it.
int rpc_request(void* context, QX_CC_IccMsg* m) {
    auto* srv = static_cast<QX_CC_RpcServerObject*>(context);
    if ((m->bytes[at::rpcFlags] & kRpcReply) || m->bytes[at::kind] != QX_CC_KIND_RPC ||
        !RpcTaskPool_Running(&srv->pool)) {
        ++srv->failed;
        return QX_ERR_BAD_MESSAGE;
    }
    QX_Status st = QX_OSAL_Ring_Put(srv->ring, m);
    if (st == QX_OK) {
        RpcTaskPool_Queued(&srv->pool, server_thread, srv);
        st = QX_OSAL_Sem_Post(srv->pool.requests);
    }
    if (st != QX_OK) {
        ++srv->failed;
        // The reply is built on a copy, leaving the dispatcher's block as it came. A full ring is
        // answered with busy.
        QX_CC_IccMsg r = *m;
        send_reply(srv, &r, st == QX_ERR_FULL ? QX_CC_RPC_STATUS_BUSY : QX_CC_RPC_STATUS_FAILED, 0);
        return QX_OK;
    }
    QX_OSAL_Task_Yield();
    return QX_OK;
}

// Undoes what a server holds; stops at the first failure.
QX_Status release_server(QX_CC_RpcServerObject* srv) {
    // The port is unbound before the threads stop, so no request is queued into a pool that is
    // shutting down.
    if (srv->portBound) {
        QX_Status st = QX_CC_Port_Unregister(&srv->port);
        if (st != QX_OK) return st;
        srv->portBound = false;
    }
    if (srv->poolUp) {
        QX_Status st = RpcTaskPool_Stop(&srv->pool);
        if (st != QX_OK) return st;
        srv->poolUp = false;
    }
    QX_OSAL_Ring_Free(&srv->ring);
    delete srv;
    return QX_OK;
}

}  // namespace

// Builds the rows, then the ring, the thread pool with its first thread, the port and the service
// record, in that order. Any failure is undone by release_server.
QX_Status QX_CC_RPC_CreateServer(QX_CC_RpcServer* out, uint32_t serviceId, const QX_CC_RpcFuncEntry* table) {
    if (!out || !table) return QX_ERR_BAD_ARGUMENT;
    if (service_taken(serviceId)) return QX_ERR_IN_USE;
    uint32_t n = 0;
    while (table[n].id != QX_CC_RPC_TABLE_END) {
        if (++n >= kMaxTableRows) return QX_ERR_BAD_ARGUMENT;
    }
    auto* srv = new (std::nothrow) QX_CC_RpcServerObject;
    if (!srv) return QX_ERR_NO_MEMORY;
    // At least one row is allocated, so an empty table still has a valid array; rowCount stays 0.
    srv->rows.reset(new (std::nothrow) FuncRow[n ? n : 1]);
    if (!srv->rows) {
        delete srv;
        return QX_ERR_NO_MEMORY;
    }
    srv->rowCount = n;
    std::vector<QX_CC_RpcFuncEntry> sorted(table, table + n);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const QX_CC_RpcFuncEntry& a, const QX_CC_RpcFuncEntry& b) { return a.id < b.id; });
    for (uint32_t i = 0; i < n; ++i) {
        srv->rows[i].id = sorted[i].id;
        srv->rows[i].handler = sorted[i].handler;
    }

    QX_CC_ServiceRecord r{};
    QX_Status st = QX_OSAL_Ring_Alloc(&srv->ring, kRequestRingSlots, QX_CC_MSG_SIZE);
    if (st == QX_OK) {
        st = RpcTaskPool_Init(&srv->pool);
        srv->poolUp = st == QX_OK;
    }
    if (st == QX_OK) {
        RpcTaskPool_AddThread(&srv->pool, server_thread, srv);  // the first server thread
        st = QX_CC_Port_Register(&srv->port, QX_CC_GetDispatcher(), srv, rpc_request, 0, QX_CC_PORT_ATTRIBUTE,
                                 QX_CC_KIND_RPC);
        srv->portBound = st == QX_OK;
    }
    if (st == QX_OK) {
        const QX_CC_IccChannel* ch = QX_CC_GetChannel();
        // The record's last field is the number of functions.
        r = QX_CC_ServiceRecord{serviceId, kServiceRecordKind, QX_CC_SERVICE_RPC, ch->cpu, ch->process, srv->port.port, n};
        st = QX_CC_ICC_RegisterService(&r);
    }
    if (st != QX_OK) {
        release_server(srv);
        return st;
    }
    // The id kept is the one the record holds after registration.
    srv->serviceId = r.serviceId;
    *out = srv;
    return QX_OK;
}

// If unregistering or releasing fails, the server stays alive and *server is left set.
QX_Status QX_CC_RPC_DestroyServer(QX_CC_RpcServer* server) {
    if (!server || !*server) return QX_ERR_BAD_ARGUMENT;
    QX_CC_RpcServerObject* srv = *server;
    QX_Status st = unregister_service(srv->serviceId);
    if (st != QX_OK) return st;
    st = release_server(srv);
    if (st == QX_OK) *server = nullptr;
    return st;
}

uint32_t QX_CC_RPC_GetServiceId(QX_CC_RpcServer server) { return server ? server->serviceId : 0; }

// --- parameter packing --------------------------------------------------------------

namespace {

// The total of the pieces, or 0 when one is null or they pass 252 bytes.
template <typename Piece>
size_t checked_total(const Piece* pieces, int count) {
    // Returns 0 for a negative count, null pieces, any null data, or a running total over the
    // limit. Example with a limit of 252: sizes 100, 100 and 60 fail at the third piece, since 60
    // > 252 - 200. Comparing against the remaining room avoids overflow in the sum.
    if (count < 0 || (count > 0 && !pieces)) return 0;
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (!pieces[i].data || pieces[i].size > QX_CC_RPC_MAX_PARAMS - total) return 0;
        total += pieces[i].size;
    }
    return total;
}

}  // namespace

// Copies the pieces back to back into buffer and returns the total; 0 means nothing was written.
int QX_CC_RPC_PackPieces(void* buffer, const QX_CC_RpcPiece* pieces, int count) {
    size_t total = buffer ? checked_total(pieces, count) : 0;
    auto* out = static_cast<uint8_t*>(buffer);
    for (int i = 0; total && i < count; ++i) {
        std::memcpy(out, pieces[i].data, pieces[i].size);
        out += pieces[i].size;
    }
    return static_cast<int>(total);
}

// Splits buffer into the pieces in order and returns the total; 0 means nothing was copied.
int QX_CC_RPC_UnpackPieces(const void* buffer, const QX_CC_RpcOutPiece* pieces, int count) {
    size_t total = buffer ? checked_total(pieces, count) : 0;
    auto* in = static_cast<const uint8_t*>(buffer);
    for (int i = 0; total && i < count; ++i) {
        std::memcpy(pieces[i].data, in, pieces[i].size);
        in += pieces[i].size;
    }
    return static_cast<int>(total);
}
