// Graphics sessions and the packet protocol: command buffers, the two rings of
// a session's block, sequence numbers, direct calls, open and close, event 51.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "gfx/gfx_internal.h"
#include "multicpu/qx_cc.h"
#include "osal/byte_order.h"
#include "osal/osal_internal.h"

// The ring indices in shared memory are read and written as whole native 32-bit words by
// load_index and store_index, so both sides must agree on byte order for an index to mean the same
// count.
static_assert(std::endian::native == std::endian::little,
              "ring indices are read as native words: the target and the host are little-endian");

namespace gfx {
namespace {
// Limit in milliseconds for each wait on the server, 20000 ms by default. call_deadline reads it
// afresh for every command, so a change applies only to commands started after it.
std::atomic<uint32_t> g_waitLimitMs{20000};
}
void set_wait_limit_ms(uint32_t ms) { g_waitLimitMs.store(ms); }
uint32_t wait_limit_ms() { return g_waitLimitMs.load(); }
}  // namespace gfx

using namespace gfx;

namespace {

// --- trace ------------------------------------------------------------------------

std::atomic<uint32_t> g_level{0};

// --- command-buffer pool ------------------------------------------------------------

struct Pool {
    std::mutex lock;  // set-up and release; taking and returning buffers is lock-free
    std::atomic<GfxCmdBuf*> buffers{nullptr};
    std::atomic<uint32_t> used{0};  // bit i: buffer i is in use
    std::atomic<uint32_t> count{0};
    // Number of GfxCmdBufPoolInit calls not yet matched by GfxCmdBufPoolRelease; the buffers exist
    // only while it is above zero. Guarded by lock.
    int refs = 0;
};
Pool g_pool;

// --- sequence numbers -----------------------------------------------------------------

// Free-running: 2^32 is a multiple of 2^28, so its low 28 bits are the number.
std::atomic<uint32_t> g_seq{0};

// --- sessions ---------------------------------------------------------------------

std::mutex g_sessionLock;
// Signalled each time a session's user count drops to zero; GfxClose and detach_session_for_test
// wait on it with g_sessionLock held.
std::condition_variable g_sessionIdle;
// Head of the singly linked list of open sessions, newest first, guarded by g_sessionLock.
GfxSession* g_sessions = nullptr;
std::atomic<bool> g_agentInit{false};
std::mutex g_agentLock;
int g_openCount = 0;
// Handle of the last session opened with a name whose first 8 bytes are "DirectFB", else 0.
std::atomic<uint32_t> g_directFb{0};

// Notification callbacks handed to the server, by token.
constexpr int kNotifySlots = 16;
// Tokens run from kNotifyTokenBase + 1 (slot 0) to kNotifyTokenBase + kNotifySlots (slot 15); the
// base itself is never a token.
constexpr uint32_t kNotifyTokenBase = 0x4E460000;
std::mutex g_notifyLock;
GfxNotifyCallback g_notify[kNotifySlots] = {};

// Acquire load: bytes the other side put in the ring before publishing this index are visible once
// the index is read.
uint32_t load_index(const uint8_t* p) {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE);
}
// Release store: ring bytes copied in before this call become visible to the other side no later
// than the new index.
void store_index(uint8_t* p, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELEASE); }

// Indices are free-running byte counts; only their value modulo kRingData is a position. A copy
// that runs past the end wraps to the front: with pos 8 bytes short of the end and n = 20, 8 bytes
// go at the end and the other 12 at the start.
void copy_in(uint8_t* data, uint32_t pos, const uint8_t* src, uint32_t n) {
    pos %= kRingData;
    uint32_t first = std::min(n, kRingData - pos);
    memcpy(data + pos, src, first);
    if (n > first) memcpy(data, src + first, n - first);
}
// Mirror of copy_in: reads n bytes from position pos modulo kRingData, wrapping to the front of
// the data area.
void copy_out(const uint8_t* data, uint32_t pos, uint8_t* dst, uint32_t n) {
    pos %= kRingData;
    uint32_t first = std::min(n, kRingData - pos);
    memcpy(dst, data + pos, first);
    if (n > first) memcpy(dst + first, data, n - first);
}

// Removes seq by moving the last entry into its place, so the list keeps no order; a seq not on
// the list is ignored. The caller holds the queue's lock.
void forget_waiter(GfxCmdQueue* q, uint32_t seq) {
    for (int i = 0; i < q->waitingCount; ++i)
        if (q->waiting[i] == seq) {
            q->waiting[i] = q->waiting[--q->waitingCount];
            return;
        }
}
bool is_waiting(const GfxCmdQueue* q, uint32_t seq) {
    for (int i = 0; i < q->waitingCount; ++i)
        if (q->waiting[i] == seq) return true;
    return false;
}
// Scans only the first abandonedCount slots. A match is overwritten with 0xFFFFFFFF so the same
// number is not matched twice.
bool take_abandoned(GfxCmdQueue* q, uint32_t seq) {
    for (int i = 0; i < GfxCmdQueue::kSlots && i < q->abandonedCount; ++i)
        if (q->abandoned[i] == seq) {
            q->abandoned[i] = 0xFFFFFFFF;
            return true;
        }
    return false;
}
// Remembers a timed-out sequence number in a ring of kSlots entries; once all are used, the oldest
// entry is overwritten.
void abandon(GfxCmdQueue* q, uint32_t seq) {
    q->abandoned[q->abandonedNext] = seq;
    q->abandonedNext = (q->abandonedNext + 1) % GfxCmdQueue::kSlots;
    if (q->abandonedCount < GfxCmdQueue::kSlots) ++q->abandonedCount;
}

void ms_sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// --- trace ----------------------------------------------------------------------------

uint32_t GfxDebugLevel(void) { return g_level.load(std::memory_order_relaxed); }

// Prints only when the debug level exceeds `above`: GfxTrace(0, ...) prints from level 1,
// GfxTrace(2, ...) from level 3. Each line starts with the wall clock's seconds and microseconds
// and is cut to 1024 bytes.
void GfxTrace(uint32_t above, const char* format, ...) {
    if (g_level.load(std::memory_order_relaxed) <= above) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    char line[1024];
    int n = snprintf(line, sizeof line, "[%5ld.%6ld] GfxAgent: ", static_cast<long>(tv.tv_sec),
                     static_cast<long>(tv.tv_usec));
    va_list ap;
    va_start(ap, format);
    vsnprintf(line + n, sizeof line - n, format, ap);
    va_end(ap);
    fputs(line, stdout);
    fflush(stdout);
}

QX_Status GfxSetDebugLevel(uint32_t value) {
    // The local level changes only when bits 4-7 of value are 0x7 and then takes bits 0-3.
    // Example: 0x1273 sets the local level to 3 and sends 0x12 to the server; 0x1203 leaves the
    // local level alone and still sends 0x12.
    if (((value >> 4) & 0xF) == 0x7) {
        g_level.store(value & 0xF);
        if (value & 0xF) printf("Debug Level = %d\n", static_cast<int>(value & 0xF));
    }
    uint32_t server = value >> 8;
    if (g_level.load()) printf("Set Server Debug Level = %xh\n", server);
    // The server's level travels in a 16-byte block, word 0 = 3 and word 1 = the level, through
    // direct call GFX_RPC_SYSFONT; it is sent whatever the local bits were.
    uint8_t block[16] = {};
    qx::put_le32(block, 3);
    qx::put_le32(block + 4, server);
    uint8_t len = 16;
    return GfxRpcCall(GFX_RPC_SYSFONT, block, &len);
}

// --- pool -----------------------------------------------------------------------------

QX_Status GfxCmdBufPoolInit(int count) {
    // count is checked on every call but used only by the first; later calls only add a reference
    // to the buffers already there.
    if (count < 1 || count > static_cast<int>(kBufCount)) return QX_ERR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(g_pool.lock);
    if (g_pool.refs++ == 0) {
        auto* b = static_cast<GfxCmdBuf*>(calloc(static_cast<size_t>(count), sizeof(GfxCmdBuf)));
        if (!b) {
            // A failed allocation undoes the reference just counted, so a later call tries again.
            g_pool.refs = 0;
            return QX_ERR_NO_MEMORY;
        }
        g_pool.used.store(0);
        g_pool.count.store(static_cast<uint32_t>(count));
        g_pool.buffers.store(b, std::memory_order_release);
    }
    return QX_OK;
}

QX_Status GfxCmdBufPoolRelease(void) {
    std::lock_guard<std::mutex> g(g_pool.lock);
    if (g_pool.refs == 0) return QX_ERR_UNEXPECTED;
    // Only the last release frees the buffers, and it frees them whether or not some are still
    // taken.
    if (--g_pool.refs == 0) {
        free(g_pool.buffers.exchange(nullptr));
        g_pool.count.store(0);
        g_pool.used.store(0);
    }
    return QX_OK;
}

// Lock-free: finds the lowest clear bit of `used` below count and sets it with a compare-and-swap;
// a failed swap reloads m and the scan restarts. Example: count 4 and used 0b0111 hand out buffer
// 3 and leave 0b1111, after which the next call returns QX_ERR_FULL. With no pool (null base) the
// result is QX_ERR_FULL too.
QX_Status GfxCmdBufGet(GfxCmdBuf** out) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    GfxCmdBuf* base = g_pool.buffers.load(std::memory_order_acquire);
    uint32_t n = g_pool.count.load();
    uint32_t m = g_pool.used.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t i = 0;
        while (i < n && (m & (1u << i))) ++i;
        if (!base || i >= n) return QX_ERR_FULL;
        if (g_pool.used.compare_exchange_weak(m, m | (1u << i), std::memory_order_acquire)) {
            *out = &base[i];
            return QX_OK;
        }
    }
}

QX_Status GfxCmdBufPut(GfxCmdBuf* buf) {
    GfxCmdBuf* base = g_pool.buffers.load(std::memory_order_acquire);
    auto at = reinterpret_cast<uintptr_t>(buf), b = reinterpret_cast<uintptr_t>(base);
    // The pointer must lie inside the array on an element boundary; its bit is the offset divided
    // by sizeof(GfxCmdBuf), so base + 2 * sizeof(GfxCmdBuf) clears bit 2.
    if (!buf || !base || at < b || at >= b + g_pool.count.load() * sizeof(GfxCmdBuf) ||
        (at - b) % sizeof(GfxCmdBuf) != 0)
        return QX_ERR_UNEXPECTED;  // not one of the pool's buffers
    uint32_t bit = 1u << ((at - b) / sizeof(GfxCmdBuf));
    if (g_pool.used.load(std::memory_order_relaxed) & bit) {  // a buffer already free is left alone
        // The buffer is zeroed before its bit is cleared with release order, so whoever takes it
        // next through GfxCmdBufGet sees zeros.
        memset(buf, 0, sizeof *buf);
        g_pool.used.fetch_and(~bit, std::memory_order_release);
    }
    return QX_OK;
}

// --- command queue --------------------------------------------------------------------

QX_Status GfxCmdQueueCreate(GfxCmdQueue** out, QX_CC_ShmHandle block, uint8_t* plain) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    auto* q = new (std::nothrow) GfxCmdQueue;
    if (!q) return QX_ERR_NO_MEMORY;
    q->block = block;
    // plain, when given, is used as the ring block's address instead of mapping the shared block.
    q->base = plain ? plain : static_cast<uint8_t*>(QX_CC_SHM_GetAddr(&block));
    if (!q->base) {
        delete q;
        return QX_ERR_FAILED;
    }
    *out = q;
    return QX_OK;
}

// A null pointer or a null queue does nothing; otherwise the caller's pointer is cleared.
void GfxCmdQueueDestroy(GfxCmdQueue** queue) {
    if (!queue || !*queue) return;
    delete *queue;
    *queue = nullptr;
}

namespace {
// With the queue's lock held.
QX_Status ring0_write(GfxCmdQueue* q, const uint8_t* packet) {
    // A packet's first little-endian 16-bit word is its total length, header included; the packet
    // goes in whole or not at all.
    uint32_t n = qx::get_le16(packet);
    uint32_t read = load_index(q->base + kRing0Read);
    uint32_t write = load_index(q->base + kRing0Write);
    if (!ring_fits(ring_used(read, write), n)) return QX_ERR_FULL;
    copy_in(q->base + kRing0Data, write, packet, n);
    // The write index is published only after the bytes are copied, so the reader never sees a
    // partly written packet.
    store_index(q->base + kRing0Write, write + n);
    return QX_OK;
}

// Without length the header at the head is copied into dst and nothing is consumed. With length, 0
// or a value above the bytes waiting means all of them: with 40 waiting, 16 reads 16 and 0 reads
// 40; *length returns the count. A null dst drops the bytes.
QX_Status ring1_read(GfxCmdQueue* q, uint8_t* dst, uint32_t* length) {
    uint32_t read = load_index(q->base + kRing1Read);
    uint32_t write = load_index(q->base + kRing1Write);
    uint32_t used = ring_used(read, write);
    if (used < kHeader) return QX_ERR_NOT_READY;
    if (!length) {
        copy_out(q->base + kRing1Data, read, dst, kHeader);
        return QX_OK;
    }
    uint32_t n = (*length > 0 && *length <= used) ? *length : used;
    *length = n;
    if (dst) copy_out(q->base + kRing1Data, read, dst, n);
    store_index(q->base + kRing1Read, read + n);
    return QX_OK;
}
}  // namespace

QX_Status GfxCmdQueueWrite(GfxCmdQueue* q, const uint8_t* packet) {
    if (!q) return QX_ERR_POINTER;
    std::lock_guard<std::mutex> g(q->lock);
    return ring0_write(q, packet);
}

QX_Status GfxCmdQueueRead(GfxCmdQueue* q, uint8_t* dst, uint32_t* length) {
    if (!q) return QX_ERR_POINTER;
    std::lock_guard<std::mutex> g(q->lock);
    return ring1_read(q, dst, length);
}

// 1 when ring 0's read and write positions coincide modulo kRingData, 0 when they differ,
// QX_ERR_POINTER for a null queue.
int GfxCmdQueueStatus(GfxCmdQueue* q) {
    if (!q) return QX_ERR_POINTER;
    std::lock_guard<std::mutex> g(q->lock);
    return load_index(q->base + kRing0Read) % kRingData == load_index(q->base + kRing0Write) % kRingData;
}

// --- sequence numbers, direct calls --------------------------------------------------

uint32_t QX_Gfx_NewHandleId(uint32_t n) {
    // n = 0 reads the current number without taking one. Otherwise n numbers are reserved and the
    // last is returned, masked to 28 bits: with the counter at 0x0FFFFFFF, n = 1 returns 0.
    if (n == 0) return g_seq.load() & 0x0FFFFFFF;
    return (g_seq.fetch_add(n) + n) & 0x0FFFFFFF;
}

namespace {
// The runtime's registry refuses (no such service: no graphics server runs, no
// queue id left) with a bare -1, which is no status of this client.
QX_Status client_status(QX_Status rc) { return rc == static_cast<QX_Status>(-1) ? QX_ERR_FAILED : rc; }

// One direct call that ends by the deadline at the latest.
QX_Status rpc_call(uint16_t function, void* block, uint8_t* length, Clock::time_point deadline) {
    if (!block || !length || *length == 0) return QX_ERR_BAD_ARGUMENT;
    // The time left until the deadline, in nanoseconds, becomes the call's timeout; a deadline
    // already passed ends in QX_ERR_TIMEOUT without a call.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left <= 0) return QX_ERR_TIMEOUT;
    uint16_t status = 0;
    QX_Status rc = QX_CC_RPC_Call(GFX_SERVICE_ID, function, block, length, &status, static_cast<uint64_t>(left));
    // A transport failure goes through client_status; otherwise the result is the server's 16-bit
    // status, 0 on success.
    if (rc != QX_OK) return client_status(rc);
    return status;
}

}  // namespace

namespace gfx {
Clock::time_point call_deadline() { return Clock::now() + std::chrono::milliseconds(wait_limit_ms()); }
}  // namespace gfx

QX_Status GfxRpcCall(uint16_t function, void* block, uint8_t* length) {
    // A second CPU that stops with the call in its hands never answers: the call
    // ends at the limit of every wait on the server.
    return rpc_call(function, block, length, call_deadline());
}

QX_Status GfxKickServer(const uint8_t* packet, Clock::time_point deadline) {
    // The server may write a reply into the block: it gets a copy, never the packet.
    uint8_t header[kHeader];
    // Only the kHeader bytes of the header travel; the payload stays in the ring.
    memcpy(header, packet, kHeader);
    uint8_t len = kHeader;
    return rpc_call(GFX_RPC_KICK, header, &len, deadline);
}

namespace {
// Queues the packet in buf with the next sequence number, kicking the server
// while ring 0 is full (up to the deadline). seq: the number it got.
QX_Status queue_put(GfxCmdQueue* q, uint8_t* packet, uint16_t opcode, uint32_t payloadLength, bool waiter,
                    uint32_t* seq, Clock::time_point deadline) {
    if (!q) return QX_ERR_UNEXPECTED;
    // Request header: bytes 0-1 the total length (payload plus kHeader), bytes 2-3 the opcode,
    // bytes 4-7 the sequence number written below.
    qx::put_le16(packet, static_cast<uint16_t>(payloadLength + kHeader));
    qx::put_le16(packet + 2, opcode);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(q->lock);
            if (q->broken.load()) return QX_ERR_ABORTED;
            // The waiting list holds kSlots numbers; a waited command that finds it full is
            // refused rather than queued.
            if (waiter && q->waitingCount >= GfxCmdQueue::kSlots) return QX_ERR_FULL;
            // The number is taken with the ring held, so a session's packets rise in ring order.
            uint32_t n = QX_Gfx_NewHandleId(1);
            qx::put_le32(packet + 4, n);
            QX_Status rc = ring0_write(q, packet);
            if (rc == QX_OK) {
                *seq = n;
                // The number joins the waiting list before the lock is released, so a wait_reply
                // on another thread keeps this reply at the head instead of dropping it.
                if (waiter) q->waiting[q->waitingCount++] = n;
                return QX_OK;
            }
            if (rc != QX_ERR_FULL) return rc;
        }
        // While ring 0 is full the lock is dropped, the server is kicked to drain it and the write
        // retried after 1 ms. Each retry writes a fresh number into the packet, so numbers taken
        // by failed tries are skipped.
        if (Clock::now() >= deadline) return QX_ERR_TIMEOUT;
        GfxKickServer(packet, deadline);
        ms_sleep(1);
    }
}
}  // namespace

// Only queues the packet, with no kick; the server finds it at a later kick or pass.
QX_Status GfxSend(GfxCmdQueue* q, GfxCmdBuf* buf, uint16_t opcode, uint32_t payloadLength) {
    if (!buf) return QX_ERR_BAD_ARGUMENT;
    uint32_t seq;
    return queue_put(q, buf->bytes, opcode, payloadLength, false, &seq, call_deadline());
}

QX_Status GfxSendAndKick(GfxCmdQueue* q, GfxCmdBuf* buf, uint16_t opcode, uint32_t payloadLength) {
    if (!buf) return QX_ERR_BAD_ARGUMENT;
    const auto deadline = call_deadline();
    uint32_t seq;
    QX_Status rc = queue_put(q, buf->bytes, opcode, payloadLength, false, &seq, deadline);
    // The kick follows only once the packet is in the ring; its result is ignored.
    if (rc == QX_OK) GfxKickServer(buf->bytes, deadline);
    return rc;
}

namespace {
// Waits until the deadline for the reply of seq at the head of ring 1 and reads it into buf.
QX_Status wait_reply(GfxCmdQueue* q, uint8_t* buf, uint16_t opcode, uint32_t seq, Clock::time_point deadline) {
    // Replies leave ring 1 in order, so a waiter can take only the reply at the head. Replies
    // nobody waits for are dropped to reach its own; a reply of another live waiter stops the scan
    // until that waiter takes it.
    if (!q) return QX_ERR_ABORTED;
    uint8_t head[kHeader];
    for (;;) {
        {
            std::lock_guard<std::mutex> g(q->lock);
            for (;;) {
                if (q->broken.load()) {
                    forget_waiter(q, seq);
                    return QX_ERR_ABORTED;
                }
                uint32_t read = load_index(q->base + kRing1Read);
                uint32_t write = load_index(q->base + kRing1Write);
                uint32_t used = ring_used(read, write);
                if (used < kHeader) break;
                copy_out(q->base + kRing1Data, read, head, kHeader);
                // A reply holds its opcode at bytes 0-1 and its length at bytes 2-3, the reverse
                // of a request; bytes 4-7 hold the number of the request it answers.
                uint32_t len = qx::get_le16(head + 2), hseq = qx::get_le32(head + 4);
                if (len < kHeader || len > kBufSize) {
                    // Nobody can tell where the next reply starts.
                    q->broken.store(true);
                    forget_waiter(q, seq);
                    GfxTrace(0, "reply of %u bytes at the head: session broken\n", len);
                    return QX_ERR_BAD_MESSAGE;
                }
                if (len > used) break;  // the rest is on its way
                if (hseq == seq) {
                    forget_waiter(q, seq);
                    // Only the low byte of the opcode is compared; a reply that differs is
                    // consumed and the waiter gets QX_ERR_BAD_MESSAGE.
                    if ((qx::get_le16(head) & 0xFF) != (opcode & 0xFF)) {
                        store_index(q->base + kRing1Read, read + len);
                        return QX_ERR_BAD_MESSAGE;
                    }
                    copy_out(q->base + kRing1Data, read, buf, len);
                    store_index(q->base + kRing1Read, read + len);
                    return QX_OK;
                }
                if (is_waiting(q, hseq)) break;  // another waiter's
                // A reply whose waiter gave up, or that nobody asked for: dropped.
                take_abandoned(q, hseq);
                store_index(q->base + kRing1Read, read + len);
            }
        }
        auto now = Clock::now();
        // On timeout the number leaves the waiting list and goes on the abandoned list, so
        // whichever waiter later meets the late reply drops it.
        if (now >= deadline) {
            std::lock_guard<std::mutex> g(q->lock);
            forget_waiter(q, seq);
            abandon(q, seq);
            return QX_ERR_TIMEOUT;
        }
        // The server's message says a reply waits; it is only a hint, any waiter may take it.
        QX_OSAL_Msg m;
        // The message itself is unused; the receive only bounds the pause before the next scan, a
        // 1 ms sleep standing in without a reply queue.
        if (q->replyQueue)
            QX_OSAL_MsgQ_TimedReceive(q->replyQueue, &m, 2);
        else
            ms_sleep(1);
    }
}
}  // namespace

QX_Status GfxSendAndWait(GfxCmdQueue* q, GfxCmdBuf* buf, uint16_t opcode, uint32_t payloadLength,
                         uint8_t** reply, bool* queued) {
    if (queued) *queued = false;
    if (!buf) return QX_ERR_BAD_ARGUMENT;
    // One limit for the whole command: room in the ring, the kick and the reply.
    const auto deadline = call_deadline();
    uint32_t seq;
    // kWaitFlag marks the packet as one a reply is waited for; wait_reply compares the reply's
    // opcode against this flagged value.
    uint16_t op = static_cast<uint16_t>(opcode | kWaitFlag);
    QX_Status rc = queue_put(q, buf->bytes, op, payloadLength, true, &seq, deadline);
    if (rc != QX_OK) return rc;
    // *queued tells the caller the packet reached the ring; it stays true even when the reply then
    // fails.
    if (queued) *queued = true;
    GfxKickServer(buf->bytes, deadline);
    // *reply points at the command buffer itself: the reply overwrites the request there.
    if (reply) *reply = buf->bytes;
    rc = wait_reply(q, buf->bytes, op, seq, deadline);
    if (rc != QX_OK) {
        // No reply was read: the buffer says so (no payload, the failure as result).
        qx::put_le16(buf->bytes + 2, static_cast<uint16_t>(kHeader));
        qx::put_le32(buf->bytes + 8, static_cast<uint32_t>(rc));
        return rc;
    }
    // On success the result is the reply's word at bytes 8-11.
    return static_cast<QX_Status>(qx::get_le32(buf->bytes + 8));
}

// --- sessions -----------------------------------------------------------------------

GfxSessionRef::GfxSessionRef(uint32_t handle) {
    // Counts one user of the session with this handle; GfxClose waits for that count to fall to
    // zero. With no such session no user is counted.
    std::lock_guard<std::mutex> g(g_sessionLock);
    for (GfxSession* s = g_sessions; s; s = s->next)
        if (s->handle == handle) {
            ++s->users;
            s_ = s;
            return;
        }
}

namespace {
// Frees a session record that is out of the list and has no user left: its
// queues and its reference of the command-buffer pool.
void session_free(GfxSession* s) {
    if (s->queue->replyQueue) QX_OSAL_MsgQ_Destroy(&s->queue->replyQueue);
    GfxCmdQueueDestroy(&s->queue);
    delete s;
    GfxCmdBufPoolRelease();
}
}  // namespace

GfxSessionRef::~GfxSessionRef() {
    if (!s_) return;
    {
        std::lock_guard<std::mutex> g(g_sessionLock);
        // Every drop to zero is signalled, not only for a closing session, since GfxClose waits
        // for the count to reach zero.
        if (--s_->users != 0) return;
        g_sessionIdle.notify_all();
        if (!s_->closed) return;
    }
    // Freed outside the lock: the record is already out of the list and no user is left.
    session_free(s_);  // the close left it to its last user
}

QX_Status GfxAgentInit(void) {
    {
        // Only the first call after start, or after reset_agent_for_test, counts an open and reads
        // QXGFX_DEBUG_LEVEL, parsed by strtoul with base 0 so "0x73" is accepted.
        std::lock_guard<std::mutex> g(g_agentLock);
        if (!g_agentInit.load()) {
            GfxTrace(2, "Agent Init\n");
            ++g_openCount;
            g_agentInit.store(true);
            if (const char* lv = getenv("QXGFX_DEBUG_LEVEL")) GfxSetDebugLevel(static_cast<uint32_t>(strtoul(lv, nullptr, 0)));
        }
    }
    // Runs on every call: the known font, then the server's, then a local set-up from
    // QXGFX_SYS_FONT, which the value "NULL" turns off; without the variable SysFontSetup gets a
    // null name. The result is QX_OK whatever these steps give.
    gfx::check_sys_font();
    if (!gfx::sys_font()) {
        GfxQuerySysFont();
        if (!gfx::sys_font()) {
            const char* p = getenv("QXGFX_SYS_FONT");
            if (!p || strcmp(p, "NULL") != 0) SysFontSetup(p);
        }
    }
    return QX_OK;
}

// The first argument is unused. Word 0 of the reply is the server's result and word 1 goes to
// *value only when that result is 0; a reply under 8 bytes gives QX_ERR_BAD_MESSAGE.
QX_Status GfxQueryServer(uint32_t, uint32_t* value) {
    uint8_t block[16] = {};
    uint8_t len = 16;
    QX_Status rc = GfxRpcCall(GFX_RPC_QUERY, block, &len);
    if (rc != QX_OK) return rc;
    if (len < 8) return QX_ERR_BAD_MESSAGE;
    uint32_t result = qx::get_le32(block);
    if (result == 0 && value) *value = qx::get_le32(block + 4);
    return static_cast<QX_Status>(result);
}

namespace {
// Undoes, on each return of GfxOpen, what it still holds; GfxOpen clears a field once the session
// owns it. buf is never cleared, so the open's command buffer always goes back to the pool.
struct OpenState {
    bool poolRef = false;
    GfxCmdBuf* buf = nullptr;
    QX_OSAL_MsgQ replyQueue = nullptr;
    GfxSession* session = nullptr;
    ~OpenState() {
        if (replyQueue) QX_OSAL_MsgQ_Destroy(&replyQueue);
        delete session;
        if (buf) GfxCmdBufPut(buf);
        if (poolRef) GfxCmdBufPoolRelease();
    }
};
// Microseconds from a to b; a microsecond field that went down is covered by the seconds'
// difference.
long elapsed_us(const struct timeval& a, const struct timeval& b) {
    return (b.tv_sec - a.tv_sec) * 1000000L + (b.tv_usec - a.tv_usec);
}
}  // namespace

// Takes a pool reference for the session, asks the server through GFX_RPC_OPEN for a session, maps
// the ring block it names, links the session at the list head and registers for events; a failure
// returns with OpenState undoing the steps done.
QX_Status GfxOpen(QX_PE_Context context, uint32_t type, const char* name, uint32_t* handle) {
    struct timeval t0, t1;
    gettimeofday(&t0, nullptr);
    GfxTrace(2, "[GfxOpen] enter @%ld.%6ld\n", static_cast<long>(t0.tv_sec), static_cast<long>(t0.tv_usec));
    if (handle) *handle = 0;
    OpenState st;
    QX_Status rc = GfxCmdBufPoolInit(kBufCount);
    if (rc != QX_OK) return rc;
    st.poolRef = true;
    st.session = new (std::nothrow) GfxSession;
    if (!st.session) return QX_ERR_NO_MEMORY;
    GfxAgentInit();
    gettimeofday(&t1, nullptr);
    GfxTrace(2, "[GfxOpen] after init @%ld.%6ld\n", static_cast<long>(t1.tv_sec), static_cast<long>(t1.tv_usec));

    if (GfxCmdBufGet(&st.buf) != QX_OK) return QX_ERR_FAILED;
    uint8_t* b = st.buf->bytes;
    rc = QX_OSAL_MsgQ_Create(&st.replyQueue, QX_OSAL_MSGQ_CROSS_CPU, QX_CC_SERVICE_NEW, 10);
    if (rc != QX_OK) {
        st.replyQueue = nullptr;
        return client_status(rc);
    }
    // Open request: bytes 4-7 the id of the reply queue made for the session, 8-11 the type, from
    // 12 the name cut to 8 bytes and NUL-terminated.
    qx::put_le32(b + 4, QX_OSAL_MsgQ_GetId(st.replyQueue));
    qx::put_le32(b + 8, type);
    size_t n = 0;
    if (name)
        while (n < 8 && name[n]) ++n;
    memcpy(b + 12, name ? name : "", n);
    b[12 + n] = 0;
    memcpy(st.session->name, name ? name : "", n);
    // The length is 16 plus the name's length, rounded up to 4: "LAYER2" (n = 6) gives 24, no name
    // gives 16, an 8-byte name gives 24.
    uint8_t len = static_cast<uint8_t>((16 + n + 3) & ~size_t{3});
    rc = GfxRpcCall(GFX_RPC_OPEN, b, &len);
    gettimeofday(&t1, nullptr);
    GfxTrace(2, "[GfxOpen] after rpc @%ld.%6ld\n", static_cast<long>(t1.tv_sec), static_cast<long>(t1.tv_usec));
    if (rc != QX_OK) return rc;
    if (len < 12) return QX_ERR_BAD_MESSAGE;  // no ring block or handle in it
    // Reply layout: the result at bytes 0-3, the ring block's handle at 4-7, the session handle at
    // 8-11. A non-zero result is returned as it stands.
    if (qx::get_le32(b) != 0) return static_cast<QX_Status>(qx::get_le32(b));
    QX_CC_ShmHandle block = qx::get_le32(b + 4);
    uint32_t h = qx::get_le32(b + 8);

    GfxSession* s = st.session;
    s->handle = h;
    s->context = context;
    rc = GfxCmdQueueCreate(&s->queue, block, nullptr);
    if (rc != QX_OK) return rc;
    // The command queue now owns the reply queue, so OpenState no longer destroys it; session_free
    // does.
    s->queue->replyQueue = st.replyQueue;
    st.replyQueue = nullptr;
    {
        std::lock_guard<std::mutex> g(g_sessionLock);
        s->next = g_sessions;
        g_sessions = s;
    }
    st.session = nullptr;
    st.poolRef = false;  // the session holds it now
    if (handle) *handle = h;
    // Whether registration worked is kept so GfxClose unregisters only then; a failure does not
    // fail the open.
    s->eventRegistered = GfxEventRegister(context, h) == QX_OK;
    // Only a name of at least 8 characters, cut to 8, can match, so longer names that start with
    // "DirectFB" set the handle too.
    if (n == 8 ? memcmp(s->name, "DirectFB", 8) == 0 : false) g_directFb.store(h);
    gettimeofday(&t1, nullptr);
    GfxTrace(2, "[GfxOpen] leave from @%ld.%6ld to @%ld.%6ld d=%ld\n", static_cast<long>(t0.tv_sec),
             static_cast<long>(t0.tv_usec), static_cast<long>(t1.tv_sec), static_cast<long>(t1.tv_usec),
             elapsed_us(t0, t1));
    return QX_OK;
}

QX_Status GfxClose(uint32_t handle) {
    GfxSession* s = nullptr;
    bool outlasted = false;
    {
        std::unique_lock<std::mutex> g(g_sessionLock);
        GfxSession** link = &g_sessions;
        while (*link && (*link)->handle != handle) link = &(*link)->next;
        // Unknown handles and sessions without a queue give QX_ERR_BAD_ARGUMENT.
        if (!*link || !(*link)->queue) return QX_ERR_BAD_ARGUMENT;
        s = *link;
        *link = s->next;  // no new user finds it
        // Users of the record finish first. Those still at work after the wait
        // are told to give up (the queue breaks); each then ends at once or by
        // its own deadline. The close waits for them once more the limit of a
        // call, and returns then all the same.
        auto idle = [s] { return s->users == 0; };
        // With the default 20000 ms limit the first wait lasts 61 s and the second 20 s.
        if (!g_sessionIdle.wait_for(g, std::chrono::milliseconds(3 * wait_limit_ms() + 1000), idle)) {
            GfxTrace(0, "session %#x still in use: its commands are given up\n", handle);
            s->queue->broken.store(true);
            outlasted = !g_sessionIdle.wait_for(g, std::chrono::milliseconds(wait_limit_ms()), idle);
        }
    }
    // Until it is marked closed below, no user frees the record.
    QX_Status result;
    GfxCmdBuf* buf = nullptr;
    if (outlasted) {
        GfxTrace(0, "session %#x: a command outlasts the close and frees the session at its end\n", handle);
        result = QX_ERR_ABORTED;  // the broken queue takes no close
    } else if (GfxCmdBufGet(&buf) != QX_OK) {
        result = QX_ERR_FAILED;
    } else {
        // The close packet carries the handle as a 4-byte payload at byte 12 and waits for the
        // server's reply, whose result GfxClose returns.
        qx::put_le32(buf->bytes + 12, handle);
        result = GfxSendAndWait(s->queue, buf, GFX_OP_CLOSE, 4, nullptr);
        GfxCmdBufPut(buf);
    }
    // Events are unregistered even when the close command failed.
    if (s->eventRegistered) GfxEventUnregister(s->context, handle);
    {
        std::lock_guard<std::mutex> g(g_sessionLock);
        // A user still at work keeps the record alive; marking it closed here, under the lock,
        // hands the free to GfxSessionRef's destructor.
        if (s->users != 0) {
            s->closed = true;  // its last user frees it
            return result;
        }
    }
    session_free(s);
    return result;
}

uint32_t gfx_direct_fb_session() { return g_directFb.load(); }

namespace gfx {
// Lets the next GfxAgentInit read QXGFX_DEBUG_LEVEL again; g_openCount keeps its value.
void reset_agent_for_test() {
    std::lock_guard<std::mutex> g(g_agentLock);
    g_agentInit.store(false);
    g_level.store(0);
}

// Links a session around a queue the caller made; unlike GfxOpen it takes no pool reference, reply
// queue or event registration.
QX_Status attach_session_for_test(uint32_t handle, GfxCmdQueue* queue) {
    auto* s = new (std::nothrow) GfxSession;
    if (!s) return QX_ERR_NO_MEMORY;
    s->handle = handle;
    s->queue = queue;
    std::lock_guard<std::mutex> g(g_sessionLock);
    s->next = g_sessions;
    g_sessions = s;
    return QX_OK;
}

// Waits without limit for the session's users, then deletes only the record; the queue stays with
// the caller.
void detach_session_for_test(uint32_t handle) {
    std::unique_lock<std::mutex> g(g_sessionLock);
    GfxSession** link = &g_sessions;
    while (*link && (*link)->handle != handle) link = &(*link)->next;
    if (!*link) return;
    GfxSession* s = *link;
    *link = s->next;
    g_sessionIdle.wait(g, [s] { return s->users == 0; });
    delete s;
}
}  // namespace gfx

// --- event 51 --------------------------------------------------------------------------

QX_Status GfxRegisterNotify(GfxNotifyCallback callback, uint32_t* token) {
    if (!callback || !token) return QX_ERR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(g_notifyLock);
    // Uses the first empty slot; the same callback may occupy several slots, each with its own
    // token.
    for (int i = 0; i < kNotifySlots; ++i)
        if (!g_notify[i]) {
            g_notify[i] = callback;
            *token = kNotifyTokenBase + static_cast<uint32_t>(i) + 1;
            return QX_OK;
        }
    return QX_ERR_FULL;
}

QX_Status GfxUnregisterNotify(GfxNotifyCallback callback) {
    std::lock_guard<std::mutex> g(g_notifyLock);
    // Clears only the first slot holding callback; a null callback never matches.
    for (auto& slot : g_notify)
        if (slot == callback && callback) {
            slot = nullptr;
            return QX_OK;
        }
    return QX_ERR_NOT_FOUND;
}

int GfxEventHandler(uint32_t event, void* payload, void*) {
    if (event != QX_PE_EVENT_GFX || !payload) return QX_ERR_BAD_ARGUMENT;
    const auto* p = static_cast<const uint8_t*>(payload);
    uint32_t value = qx::get_le32(p);
    GfxNotifyCallback fn = nullptr;
    // Payload word 0 is a token; a value outside kNotifyTokenBase + 1 to kNotifyTokenBase +
    // kNotifySlots, or an empty slot, calls nothing and still returns 0.
    if (value > kNotifyTokenBase && value <= kNotifyTokenBase + kNotifySlots) {
        std::lock_guard<std::mutex> g(g_notifyLock);
        fn = g_notify[value - kNotifyTokenBase - 1];
    }
    // The callback runs outside g_notifyLock. Its parameters a1, a3, a2, a4 receive the payload
    // words at bytes 4, 12, 8 and 16, in that order.
    if (fn) fn(qx::get_le32(p + 4), qx::get_le32(p + 12), qx::get_le32(p + 8), qx::get_le32(p + 16));
    return 0;
}
