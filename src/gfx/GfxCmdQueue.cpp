// A session's command queue over its ring block: ring 0 takes the commands
// written here, ring 1 holds the server's replies; both under the queue's lock.
#include <new>

#include "gfx/gfx_internal.h"
#include "multicpu/qx_cc.h"
#include "osal/byte_order.h"

using namespace gfx;

QX_Status GfxCmdQueueCreate(GfxCmdQueue** out, QX_CC_ShmHandle block, uint8_t* plain) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    auto* q = new (std::nothrow) GfxCmdQueue;
    if (!q) return QX_ERR_NO_MEMORY;
    q->block = block;
    q->base = plain ? plain : static_cast<uint8_t*>(QX_CC_SHM_GetAddr(&block));
    if (!q->base) {
        delete q;
        return QX_ERR_FAILED;
    }
    *out = q;
    return QX_OK;
}

void GfxCmdQueueDestroy(GfxCmdQueue** queue) {
    if (!queue || !*queue) return;
    delete *queue;
    *queue = nullptr;
}

namespace gfx {
// The packet's first two bytes, read little-endian, give its whole length, so exactly that many
// bytes are copied into ring 0. The write index is stored only after the copy, so it never covers
// bytes not yet copied; a packet that does not fit returns QX_ERR_FULL with both indexes
// unchanged.
QX_Status ring0_write(GfxCmdQueue* q, const uint8_t* packet) {
    uint32_t n = qx::get_le16(packet);
    uint32_t read = load_index(q->base + kRing0Read);
    uint32_t write = load_index(q->base + kRing0Write);
    if (!ring_fits(ring_used(read, write), n)) return QX_ERR_FULL;
    copy_in(q->base + kRing0Data, write, packet, n);
    store_index(q->base + kRing0Write, write + n);
    return QX_OK;
}
}  // namespace gfx

namespace {
QX_Status ring1_read(GfxCmdQueue* q, uint8_t* dst, uint32_t* length) {
    uint32_t read = load_index(q->base + kRing1Read);
    uint32_t write = load_index(q->base + kRing1Write);
    uint32_t used = ring_used(read, write);
    // Fewer bytes than a header means no reply is ready yet, and nothing moves.
    if (used < kHeader) return QX_ERR_NOT_READY;
    // With no length, only the header is copied and the read index stays where it is, so a later
    // call reads the same bytes again.
    if (!length) {
        copy_out(q->base + kRing1Data, read, dst, kHeader);
        return QX_OK;
    }
    // A requested length is used only if it is nonzero and no more than is waiting; otherwise
    // everything waiting is taken. With 40 bytes waiting, a length of 16 takes 16, while 0 or 100
    // takes 40.
    uint32_t n = (*length > 0 && *length <= used) ? *length : used;
    *length = n;
    // A null destination still moves the read index, so those bytes are dropped.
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

int GfxCmdQueueStatus(GfxCmdQueue* q) {
    if (!q) return QX_ERR_POINTER;
    std::lock_guard<std::mutex> g(q->lock);
    // Returns 1 when ring 0's read and write positions match modulo kRingData and 0 otherwise;
    // read 10 and write 10 + kRingData also give 1.
    return load_index(q->base + kRing0Read) % kRingData == load_index(q->base + kRing0Write) % kRingData;
}
