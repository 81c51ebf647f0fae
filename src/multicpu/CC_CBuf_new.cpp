// Circular buffers in shared memory: the two parties' operations on the ring,
// their registration with the circular-buffer registry, and the buffer blocks.
//
// Each party writes only its own offset word of the header and reads the
// other's; data is written before the write offset moves (release) and read
// after the write offset is read (acquire), and the same for the read offset.
// The other party's offsets are not trusted: every use checks them.

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "multicpu/cbuf_internal.h"
#include "multicpu/qx_cc_cbuf.h"
#include "multicpu/shm_internal.h"
#include "osal/byte_order.h"

static_assert(std::endian::native == std::endian::little,
              "the offset words of a buffer are read and written whole, as little-endian u32");

using namespace qx::cc;
using qx::get_le32;
using qx::put_le32;

struct QX_CC_CBufObject {
    int role = 0;
    uint32_t id = 0;
    uint32_t party = 0;
    uint8_t* block = nullptr;
    uint32_t size = 0;
    uint32_t mirror = 0;
    uint32_t flags = 0;
    QX_CC_ShmHandle shm = 0;
    uint32_t notify = 0;      // QX_CC_IccAddr of the consumer's queue, 0 until known
    uint32_t mirrorFill = 0;  // ring bytes copied into the mirror area (consumer)
    QX_OSAL_MsgQ queue = nullptr;
    uint32_t ok = 0, cut = 0;
    uint32_t dataOffset = 0;  // checked when the buffer was opened
};

namespace {

constexpr size_t kDataOffsetWord = 0, kReadWord = 4, kWriteWord = 8, kSizeWord = 12, kMirrorWord = 16,
                 kFlagsWord = 20;
constexpr uint32_t kMinDataOffset = QX_CC_CBUF_HEADER_SIZE, kMaxDataOffset = 88;

std::atomic_ref<uint32_t> offset_word(const QX_CC_CBufObject* h, size_t at) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(h->block + at));
}

uint8_t* ring(const QX_CC_CBufObject* h) { return h->block + h->dataOffset; }

// Both offsets, each below the size; false (counted) otherwise.
bool offsets(QX_CC_CBufObject* h, uint32_t* r, uint32_t* w) {
    *r = offset_word(h, kReadWord).load(std::memory_order_acquire);
    *w = offset_word(h, kWriteWord).load(std::memory_order_acquire);
    if (*r < h->size && *w < h->size) return true;
    ++h->cut;
    return false;
}

uint32_t free_bytes(uint32_t size, uint32_t r, uint32_t w) { return (r > w ? r - w : r + size - w) - 1; }
uint32_t data_bytes(uint32_t size, uint32_t r, uint32_t w) { return w >= r ? w - r : w + size - r; }

// What the producer can write in one piece at the write offset, the mirror
// area included.
uint32_t write_run(const QX_CC_CBufObject* h, uint32_t r, uint32_t w) {
    uint32_t space = free_bytes(h->size, r, w);
    uint32_t run = r > w ? r - w - 1 : h->size - w - (r == 0 ? 1 : 0);
    if (h->mirror && space > run) run += std::min(h->mirror, space - run);
    return run;
}

// What the consumer can read in one piece at the read offset, the mirror
// area included.
uint32_t read_run(const QX_CC_CBufObject* h, uint32_t r, uint32_t w) {
    uint32_t avail = data_bytes(h->size, r, w);
    uint32_t run = w >= r ? w - r : h->size - r;
    if (h->mirror && avail > run) run += std::min(h->mirror, avail - run);
    return run;
}

void limit(QX_CC_CBufObject* h, uint32_t* length, uint32_t most) {
    if (*length > most) {
        ++h->cut;
        *length = most;
    }
}

QX_Status check(QX_CC_CBufObject* h, int role, const void* p1, const void* p2) {
    if (!h || !p1 || !p2) return QX_ERR_BAD_ARGUMENT;
    if (h->role != role) {
        ++h->cut;
        return QX_ERR_ACCESS_DENIED;
    }
    return QX_OK;
}

// The checks every data operation starts with, and the offsets it works on.
QX_Status enter(QX_CC_CBufObject* h, int role, const void* p1, const void* p2, uint32_t* r, uint32_t* w) {
    QX_Status st = check(h, role, p1, p2);
    if (st == QX_OK && !offsets(h, r, w)) st = QX_ERR_OUT_OF_RANGE;
    return st;
}

// The consumer moves past n bytes; passing the end empties the mirror.
void advance_read(QX_CC_CBufObject* h, uint32_t r, uint32_t n) {
    uint32_t next = r + n;
    if (next >= h->size) {
        next -= h->size;
        h->mirrorFill = 0;
    }
    offset_word(h, kReadWord).store(next, std::memory_order_release);
    ++h->ok;
}

bool registry_call(uint32_t fn, uint8_t* buf, uint8_t length, uint8_t replyLength, QX_Status* result) {
    return service_call(QX_CC_SVC_CBUF, fn, buf, length, replyLength, result);
}

// Function 2 for this party: the registry's result.
QX_Status close_party(const QX_CC_CBufObject* h) {
    uint8_t buf[12];
    uint32_t role = static_cast<uint32_t>(h->role);
    QX_CC_RPC_PackParams(buf, 3, &h->id, 4, &role, 4, &h->party, 4);
    QX_Status st;
    if (!registry_call(QX_CC_REG_FN_CLOSE, buf, 12, 4, &st)) return st;
    return static_cast<QX_Status>(get_le32(buf));
}

QX_Status make_queue(QX_CC_CBufObject* h) {
    QX_Status st = QX_OSAL_MsgQ_Create(&h->queue, QX_OSAL_MSGQ_CROSS_CPU, QX_CC_SERVICE_NEW, QX_CC_CBUF_NOTIFY_DEPTH);
    if (st == QX_OK) h->notify = QX_OSAL_MsgQ_GetAddr(h->queue);
    return st;
}

// What a failed creation leaves behind: its queue and the handle.
void discard(std::unique_ptr<QX_CC_CBufObject> h) {
    if (h->queue) QX_OSAL_MsgQ_Destroy(&h->queue);
}

// The header's offset words are accessed as whole aligned words.
bool word_aligned(const void* block) { return reinterpret_cast<uintptr_t>(block) % alignof(uint32_t) == 0; }

// Sizes from the registry's reply: a block of that size must fit the window
// (a private block is no larger than a shared one could be).
bool sizes_fit_window(uint32_t size, uint32_t mirror) {
    return uint64_t{QX_CC_CBUF_HEADER_SIZE} + size + mirror + 64 <= QX_CC_SHM_GetSize();
}

// Locates and checks the window block the registry gave out.
QX_Status take_block(QX_CC_CBufObject* h) {
    h->block = static_cast<uint8_t*>(QX_CC_SHM_GetAddr(&h->shm));
    if (!h->block) return QX_ERR_FAILED;
    if (!word_aligned(h->block) || !shm_range_inside(h->block, QX_CC_CBUF_HEADER_SIZE)) {
        h->block = nullptr;
        return QX_ERR_BAD_MESSAGE;
    }
    h->dataOffset = get_le32(h->block + kDataOffsetWord);
    if (h->dataOffset < kMinDataOffset || h->dataOffset > kMaxDataOffset ||
        !shm_range_inside(h->block, uint64_t{h->dataOffset} + h->size + h->mirror) ||
        get_le32(h->block + kSizeWord) != h->size || get_le32(h->block + kMirrorWord) != h->mirror)
        return QX_ERR_BAD_MESSAGE;
    return QX_OK;
}

QX_Status open_party(QX_CC_CBufObject* h) {
    uint8_t buf[36] = {};
    uint32_t role = static_cast<uint32_t>(h->role);
    QX_CC_RPC_PackParams(buf, 6, &h->id, 4, &role, 4, &h->size, 4, &h->mirror, 4, &h->flags, 4, &h->notify, 4);
    QX_Status st;
    if (!registry_call(QX_CC_REG_FN_OPEN, buf, 36, 36, &st)) return st;
    uint32_t result, blockAddress;
    QX_CC_RPC_UnpackParams(buf, 9, &result, 4, &h->id, 4, &h->party, 4, &blockAddress, 4, &h->shm, 4, &h->size, 4,
                           &h->mirror, 4, &h->flags, 4, &h->notify, 4);
    return static_cast<QX_Status>(result);
}

// The rest of a creation once this party is open.
QX_Status finish_open(QX_CC_CBufObject* h) {
    if (!sizes_fit_window(h->size, h->mirror)) return QX_ERR_BAD_MESSAGE;
    if (!(h->flags & QX_CC_CBUF_PRIVATE_BUFFER)) {
        QX_Status st = take_block(h);
        if (st != QX_OK) return st;
    } else if (h->shm) {
        return QX_ERR_BAD_MESSAGE;  // a private buffer has no window block
    }
    if (h->role == QX_CC_CBUF_CONSUMER && (h->flags & QX_CC_CBUF_NOTIFY_MSGQ) && !h->queue) {
        // The party that opened first asked for wake-ups.
        QX_Status st = make_queue(h);
        if (st != QX_OK) return st;
        uint8_t buf[16];
        uint32_t role = QX_CC_CBUF_CONSUMER;
        QX_CC_RPC_PackParams(buf, 4, &h->id, 4, &role, 4, &h->party, 4, &h->notify, 4);
        if (!registry_call(QX_CC_REG_FN_SET_NOTIFY, buf, 16, 4, &st)) return st;
        if (get_le32(buf) != QX_OK) return static_cast<QX_Status>(get_le32(buf));
    }
    if (h->flags & QX_CC_CBUF_PRIVATE_BUFFER) {
        // The registry's block word of a private buffer is a token, never an
        // address here: this party brings a block of its own, and the
        // registry refuses it when the other party has attached one.
        void* block = nullptr;
        QX_Status st = QX_CC_Reg_AllocBuffer(&block, &h->shm, h->size, h->mirror, h->flags);
        if (st != QX_OK) return st;
        uint8_t buf[16];
        uint32_t role = static_cast<uint32_t>(h->role);
        auto token = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
        QX_CC_RPC_PackParams(buf, 4, &h->id, 4, &role, 4, &h->party, 4, &token, 4);
        if (registry_call(QX_CC_REG_FN_ATTACH, buf, 16, 4, &st)) st = static_cast<QX_Status>(get_le32(buf));
        if (st != QX_OK) {
            QX_CC_Reg_FreeBuffer(&block, &h->shm);
            return st;
        }
        h->block = static_cast<uint8_t*>(block);
        h->dataOffset = get_le32(h->block + kDataOffsetWord);
    }
    return QX_OK;
}

}  // namespace

QX_Status QX_CC_CBuf_Create(QX_CC_CBuf* out, uint32_t* id, int role, uint32_t size, uint32_t mirror,
                            uint32_t flags) {
    if (!out || !id || (role != QX_CC_CBUF_CONSUMER && role != QX_CC_CBUF_PRODUCER)) return QX_ERR_BAD_ARGUMENT;
    std::unique_ptr<QX_CC_CBufObject> h(new (std::nothrow) QX_CC_CBufObject);
    if (!h) return QX_ERR_NO_MEMORY;
    h->role = role;
    h->id = *id;
    h->size = size;
    h->mirror = mirror;
    h->flags = flags;
    if (role == QX_CC_CBUF_CONSUMER && (flags & QX_CC_CBUF_NOTIFY_MSGQ)) {
        QX_Status st = make_queue(h.get());
        if (st != QX_OK) return st;
    }
    QX_Status st = open_party(h.get());
    if (st != QX_OK) {
        discard(std::move(h));
        return st;
    }
    st = finish_open(h.get());
    if (st != QX_OK) {
        close_party(h.get());
        discard(std::move(h));
        return st;
    }
    *id = h->id;
    *out = h.release();
    return QX_OK;
}

QX_Status QX_CC_CBuf_Destroy(QX_CC_CBuf* cbuf) {
    if (!cbuf || !*cbuf) return QX_ERR_BAD_ARGUMENT;
    QX_CC_CBufObject* h = *cbuf;
    QX_Status st = close_party(h);
    // A private block is this party's own: it goes with this side's close,
    // whether or not the registry still counts the other side.
    if ((st == QX_ERR_EMPTY || st == QX_OK) && (h->flags & QX_CC_CBUF_PRIVATE_BUFFER)) {
        void* block = h->block;
        QX_Status freed = QX_CC_Reg_FreeBuffer(&block, &h->shm);
        if (st == QX_ERR_EMPTY || freed != QX_OK) st = freed;
    }
    if (st != QX_OK) return st;
    if (h->queue) st = QX_OSAL_MsgQ_Destroy(&h->queue);
    delete h;
    *cbuf = nullptr;
    return st;
}

// --- producer ---------------------------------------------------------------------

QX_Status QX_CC_CBuf_GetWriteArea(QX_CC_CBuf h, uint32_t* length, void** area) {
    uint32_t r, w;
    QX_Status st = enter(h, QX_CC_CBUF_PRODUCER, length, area, &r, &w);
    if (st == QX_ERR_OUT_OF_RANGE) *area = nullptr;
    if (st != QX_OK) return st;
    limit(h, length, write_run(h, r, w));
    *area = ring(h) + w;
    ++h->ok;
    return QX_OK;
}

QX_Status QX_CC_CBuf_CommitWrite(QX_CC_CBuf h, uint32_t* length) {
    uint32_t r, w;
    QX_Status st = enter(h, QX_CC_CBUF_PRODUCER, length, "", &r, &w);
    if (st != QX_OK) return st;
    limit(h, length, write_run(h, r, w));
    uint32_t next = w + *length;
    if (next >= h->size) {
        // The part beyond the end was written into the mirror area.
        next -= h->size;
        std::memcpy(ring(h), ring(h) + h->size, next);
    }
    offset_word(h, kWriteWord).store(next, std::memory_order_release);
    ++h->ok;
    return QX_OK;
}

QX_Status QX_CC_CBuf_Write(QX_CC_CBuf h, uint32_t* length, const void* data) {
    uint32_t r, w;
    QX_Status st = enter(h, QX_CC_CBUF_PRODUCER, length, data, &r, &w);
    if (st != QX_OK) return st;
    limit(h, length, free_bytes(h->size, r, w));
    if (*length == 0) return QX_OK;
    uint32_t first = std::min(*length, h->size - w);
    std::memcpy(ring(h) + w, data, first);
    std::memcpy(ring(h), static_cast<const uint8_t*>(data) + first, *length - first);
    uint32_t next = w + *length;
    offset_word(h, kWriteWord).store(next >= h->size ? next - h->size : next, std::memory_order_release);
    ++h->ok;
    return QX_OK;
}

// --- consumer ---------------------------------------------------------------------

QX_Status QX_CC_CBuf_GetReadArea(QX_CC_CBuf h, uint32_t* length, void** area) {
    uint32_t r, w;
    QX_Status st = enter(h, QX_CC_CBUF_CONSUMER, length, area, &r, &w);
    if (st == QX_ERR_OUT_OF_RANGE) *area = nullptr;
    if (st != QX_OK) return st;
    limit(h, length, read_run(h, r, w));
    *area = ring(h) + r;
    if (h->mirror && uint64_t{r} + *length > uint64_t{h->size} + h->mirrorFill) {
        // The wrapped data the area runs into is copied behind the ring.
        uint32_t end = std::min(w < r ? w : 0u, h->mirror);
        if (end > h->mirrorFill) std::memcpy(ring(h) + h->size + h->mirrorFill, ring(h) + h->mirrorFill, end - h->mirrorFill);
        h->mirrorFill = end;
    }
    ++h->ok;
    return QX_OK;
}

QX_Status QX_CC_CBuf_ConsumeRead(QX_CC_CBuf h, uint32_t* length) {
    uint32_t r, w;
    QX_Status st = enter(h, QX_CC_CBUF_CONSUMER, length, "", &r, &w);
    if (st != QX_OK) return st;
    limit(h, length, read_run(h, r, w));
    advance_read(h, r, *length);
    return QX_OK;
}

QX_Status QX_CC_CBuf_Read(QX_CC_CBuf h, uint32_t* length, void* out) {
    uint32_t r, w;
    QX_Status st = enter(h, QX_CC_CBUF_CONSUMER, length, out, &r, &w);
    if (st != QX_OK) return st;
    limit(h, length, data_bytes(h->size, r, w));
    if (*length == 0) return QX_OK;
    uint32_t first = std::min(*length, h->size - r);
    std::memcpy(out, ring(h) + r, first);
    std::memcpy(static_cast<uint8_t*>(out) + first, ring(h), *length - first);
    advance_read(h, r, *length);
    return QX_OK;
}

// --- counts -----------------------------------------------------------------------

int32_t QX_CC_CBuf_GetFreeSpace(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr);
    uint32_t r, w;
    return offsets(h, &r, &w) ? static_cast<int32_t>(free_bytes(h->size, r, w)) : QX_ERR_OUT_OF_RANGE;
}

int32_t QX_CC_CBuf_GetDataSize(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr);
    uint32_t r, w;
    return offsets(h, &r, &w) ? static_cast<int32_t>(data_bytes(h->size, r, w)) : QX_ERR_OUT_OF_RANGE;
}

int32_t QX_CC_CBuf_GetContiguousFree(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr && h->role == QX_CC_CBUF_PRODUCER);
    uint32_t r, w;
    if (!offsets(h, &r, &w)) return QX_ERR_OUT_OF_RANGE;
    return static_cast<int32_t>(r > w ? r - w - 1 : h->size - w - (r == 0 ? 1 : 0));
}

int32_t QX_CC_CBuf_GetContiguousData(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr && h->role == QX_CC_CBUF_CONSUMER);
    uint32_t r, w;
    if (!offsets(h, &r, &w)) return QX_ERR_OUT_OF_RANGE;
    return static_cast<int32_t>(w >= r ? w - r : h->size - r);
}

// --- wake-ups ---------------------------------------------------------------------

QX_Status QX_CC_CBuf_Notify(QX_CC_CBuf h) {
    QX_Status st = check(h, QX_CC_CBUF_PRODUCER, h, h);
    if (st != QX_OK) return st;
    if (!(h->flags & QX_CC_CBUF_NOTIFY_MSGQ)) return QX_ERR_NOT_READY;
    if ((h->notify >> 16) == 0) {
        uint8_t buf[12];
        uint32_t role = QX_CC_CBUF_PRODUCER, result = 0;
        QX_CC_RPC_PackParams(buf, 3, &h->id, 4, &role, 4, &h->party, 4);
        if (!registry_call(QX_CC_REG_FN_GET_NOTIFY, buf, 12, 8, &st)) return st;
        QX_CC_RPC_UnpackParams(buf, 2, &result, 4, &h->notify, 4);
        if (result != QX_OK) return static_cast<QX_Status>(result);
        if ((h->notify >> 16) == 0) return QX_ERR_NOT_READY;
    }
    QX_CC_IccAddr to = QX_CC_IccAddr_FromU32(h->notify);
    QX_OSAL_Msg wake{};
    st = QX_OSAL_MsgQ_SendToAddr(&to, &wake);
    if (st == QX_OK)
        ++h->ok;
    else
        ++h->cut;
    return st;
}

namespace {
QX_Status wait_notify(QX_CC_CBufObject* h, bool timed, uint32_t timeoutMs) {
    QX_Status st = check(h, QX_CC_CBUF_CONSUMER, h, h);
    if (st != QX_OK) return st;
    if (!h->queue) return QX_ERR_NOT_READY;
    QX_OSAL_Msg m;
    st = timed ? QX_OSAL_MsgQ_TimedReceive(h->queue, &m, timeoutMs) : QX_OSAL_MsgQ_Receive(h->queue, &m);
    if (st != QX_OK) return st;
    while (QX_OSAL_MsgQ_TryReceive(h->queue, &m) == QX_OK) {
    }
    return QX_OK;
}
}  // namespace

QX_Status QX_CC_CBuf_WaitNotify(QX_CC_CBuf h) { return wait_notify(h, false, 0); }
QX_Status QX_CC_CBuf_TimedWaitNotify(QX_CC_CBuf h, uint32_t timeoutMs) { return wait_notify(h, true, timeoutMs); }

// --- offsets and getters ------------------------------------------------------------

QX_Status QX_CC_CBuf_Reset(QX_CC_CBuf h) {
    if (!h) return QX_ERR_BAD_ARGUMENT;
    h->mirrorFill = 0;
    offset_word(h, kReadWord).store(0, std::memory_order_release);
    offset_word(h, kWriteWord).store(0, std::memory_order_release);
    return QX_OK;
}

QX_Status QX_CC_CBuf_Discard(QX_CC_CBuf h) {
    if (!h) return QX_ERR_BAD_ARGUMENT;
    h->mirrorFill = 0;
    offset_word(h, kWriteWord).store(offset_word(h, kReadWord).load(std::memory_order_acquire),
                                     std::memory_order_release);
    return QX_OK;
}

int QX_CC_CBuf_GetRole(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr);
    return h->role;
}
uint32_t QX_CC_CBuf_GetId(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr);
    return h->id;
}
uint32_t QX_CC_CBuf_GetSize(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr);
    return h->size;
}
uint32_t QX_CC_CBuf_GetMirrorSize(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr);
    return h->mirror;
}
void* QX_CC_CBuf_GetHeader(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr);
    return h->block;
}
void* QX_CC_CBuf_GetData(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr);
    return ring(h);
}
uint32_t QX_CC_CBuf_GetReadOffset(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr);
    return offset_word(h, kReadWord).load(std::memory_order_acquire);
}
uint32_t QX_CC_CBuf_GetWriteOffset(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr);
    return offset_word(h, kWriteWord).load(std::memory_order_acquire);
}
volatile uint32_t* QX_CC_CBuf_GetReadOffsetPtr(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr);
    return reinterpret_cast<uint32_t*>(h->block + kReadWord);
}
volatile uint32_t* QX_CC_CBuf_GetWriteOffsetPtr(QX_CC_CBuf h) {
    QX_ASSERT(h != nullptr);
    return reinterpret_cast<uint32_t*>(h->block + kWriteWord);
}
QX_Status QX_CC_CBuf_SetReadOffset(QX_CC_CBuf h, uint32_t offset) {
    if (!h) return QX_ERR_BAD_ARGUMENT;
    offset_word(h, kReadWord).store(offset, std::memory_order_release);
    return QX_OK;
}
QX_Status QX_CC_CBuf_SetWriteOffset(QX_CC_CBuf h, uint32_t offset) {
    if (!h) return QX_ERR_BAD_ARGUMENT;
    offset_word(h, kWriteWord).store(offset, std::memory_order_release);
    return QX_OK;
}

// --- buffer blocks ------------------------------------------------------------------

QX_Status QX_CC_Reg_AllocBuffer(void** block, QX_CC_ShmHandle* handle, uint32_t size, uint32_t mirror,
                                uint32_t flags) {
    if (!block || !handle) return QX_ERR_BAD_ARGUMENT;
    *block = nullptr;
    uint64_t total = uint64_t{QX_CC_CBUF_HEADER_SIZE} + size + mirror + (flags & QX_CC_CBUF_ALIGN64 ? 64 : 0);
    if (total > UINT32_MAX) return QX_ERR_NO_MEMORY;
    *handle = 0;
    void* b = (flags & QX_CC_CBUF_PRIVATE_BUFFER) ? std::calloc(1, total)
                                                  : QX_CC_SHM_Malloc(handle, static_cast<uint32_t>(total));
    if (!b) return QX_ERR_NO_MEMORY;
    if (!word_aligned(b)) {
        // The allocator's address is not taken unchecked: the header is read as whole words.
        QX_CC_SHM_Free(handle);
        *handle = 0;
        return QX_ERR_NO_MEMORY;
    }
    auto* p = static_cast<uint8_t*>(b);
    std::memset(p, 0, total);
    put_le32(p + kDataOffsetWord, cbuf_data_offset(reinterpret_cast<uintptr_t>(p), flags));
    put_le32(p + kSizeWord, size);
    put_le32(p + kMirrorWord, mirror);
    put_le32(p + kFlagsWord, flags);
    *block = b;
    return QX_OK;
}

QX_Status QX_CC_Reg_FreeBuffer(void** block, QX_CC_ShmHandle* handle) {
    if (!block || !handle) return QX_ERR_BAD_ARGUMENT;
    if (!*block) return QX_OK;
    // Where the block lies says how it was made: the shared flags word could
    // say anything.
    if (QX_CC_SHM_VirtToPhys(*block)) {
        QX_Status st = QX_CC_SHM_Free(handle);
        if (st != QX_OK) return st;
    } else {
        std::free(*block);
    }
    *block = nullptr;
    return QX_OK;
}

// --- for tests ----------------------------------------------------------------------

namespace qx::cc {

uint32_t cbuf_data_offset(uintptr_t block, uint32_t flags) {
    // With ALIGN64 the ring starts on the first 64-byte boundary after the header.
    return flags & QX_CC_CBUF_ALIGN64 ? static_cast<uint32_t>(88 - (block + 24) % 64) : QX_CC_CBUF_HEADER_SIZE;
}

QX_CC_CBuf cbuf_on_block(void* block, int role) {
    auto* h = new QX_CC_CBufObject;
    h->role = role;
    h->block = static_cast<uint8_t*>(block);
    h->dataOffset = get_le32(h->block + kDataOffsetWord);
    h->size = get_le32(h->block + kSizeWord);
    h->mirror = get_le32(h->block + kMirrorWord);
    h->flags = get_le32(h->block + kFlagsWord);
    return h;
}

void cbuf_release(QX_CC_CBuf* cbuf) {
    delete *cbuf;
    *cbuf = nullptr;
}

CbufState cbuf_state(QX_CC_CBuf h) { return CbufState{h->party, h->mirrorFill, h->ok, h->cut, h->notify, h->queue}; }

}  // namespace qx::cc
