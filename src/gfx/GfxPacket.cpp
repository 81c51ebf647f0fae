// The packet protocol on a session's command queue: sequence numbers,
// queueing a packet (kicking the server while ring 0 is full), the sends, and
// the wait for a reply among the replies of other waiters.
#include <string.h>

#include <chrono>
#include <thread>

#include "gfx/gfx_internal.h"
#include "osal/byte_order.h"

using namespace gfx;

namespace {

// Free-running: 2^32 is a multiple of 2^28, so its low 28 bits are the number.
std::atomic<uint32_t> g_seq{0};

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
bool take_abandoned(GfxCmdQueue* q, uint32_t seq) {
    for (int i = 0; i < GfxCmdQueue::kSlots && i < q->abandonedCount; ++i)
        if (q->abandoned[i] == seq) {
            q->abandoned[i] = 0xFFFFFFFF;
            return true;
        }
    return false;
}
void abandon(GfxCmdQueue* q, uint32_t seq) {
    q->abandoned[q->abandonedNext] = seq;
    q->abandonedNext = (q->abandonedNext + 1) % GfxCmdQueue::kSlots;
    if (q->abandonedCount < GfxCmdQueue::kSlots) ++q->abandonedCount;
}

void ms_sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

uint32_t QX_Gfx_NewHandleId(uint32_t n) {
    if (n == 0) return g_seq.load() & 0x0FFFFFFF;
    return (g_seq.fetch_add(n) + n) & 0x0FFFFFFF;
}

namespace {
// Queues the packet in buf with the next sequence number, kicking the server
// while ring 0 is full (up to the deadline). seq: the number it got.
QX_Status queue_put(GfxCmdQueue* q, uint8_t* packet, uint16_t opcode, uint32_t payloadLength, bool waiter,
                    uint32_t* seq, Clock::time_point deadline) {
    if (!q) return QX_ERR_UNEXPECTED;
    qx::put_le16(packet, static_cast<uint16_t>(payloadLength + kHeader));
    qx::put_le16(packet + 2, opcode);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(q->lock);
            if (q->broken.load()) return QX_ERR_ABORTED;
            if (waiter && q->waitingCount >= GfxCmdQueue::kSlots) return QX_ERR_FULL;
            // The number is taken with the ring held, so a session's packets rise in ring order.
            uint32_t n = QX_Gfx_NewHandleId(1);
            qx::put_le32(packet + 4, n);
            QX_Status rc = ring0_write(q, packet);
            if (rc == QX_OK) {
                *seq = n;
                if (waiter) q->waiting[q->waitingCount++] = n;
                return QX_OK;
            }
            if (rc != QX_ERR_FULL) return rc;
        }
        if (Clock::now() >= deadline) return QX_ERR_TIMEOUT;
        GfxKickServer(packet, deadline);
        ms_sleep(1);
    }
}
}  // namespace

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
    if (rc == QX_OK) GfxKickServer(buf->bytes, deadline);
    return rc;
}

namespace {
// Waits until the deadline for the reply of seq at the head of ring 1 and reads it into buf.
QX_Status wait_reply(GfxCmdQueue* q, uint8_t* buf, uint16_t opcode, uint32_t seq, Clock::time_point deadline) {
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
        if (now >= deadline) {
            std::lock_guard<std::mutex> g(q->lock);
            forget_waiter(q, seq);
            abandon(q, seq);
            return QX_ERR_TIMEOUT;
        }
        // The server's message says a reply waits; it is only a hint, any waiter may take it.
        QX_OSAL_Msg m;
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
    uint16_t op = static_cast<uint16_t>(opcode | kWaitFlag);
    QX_Status rc = queue_put(q, buf->bytes, op, payloadLength, true, &seq, deadline);
    if (rc != QX_OK) return rc;
    if (queued) *queued = true;
    GfxKickServer(buf->bytes, deadline);
    if (reply) *reply = buf->bytes;
    rc = wait_reply(q, buf->bytes, op, seq, deadline);
    if (rc != QX_OK) {
        // No reply was read: the buffer says so (no payload, the failure as result).
        qx::put_le16(buf->bytes + 2, static_cast<uint16_t>(kHeader));
        qx::put_le32(buf->bytes + 8, static_cast<uint32_t>(rc));
        return rc;
    }
    return static_cast<QX_Status>(qx::get_le32(buf->bytes + 8));
}
