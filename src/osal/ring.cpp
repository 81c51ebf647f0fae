// Rings of fixed-size elements: a 64-byte header, then the slots.
// One thread puts and one gets at a time; the writer publishes the write
// offset with release ordering after copying the element in, the reader the
// read offset after copying it out, and each side reads the other's offset
// with acquire ordering.

#include <atomic>
#include <cstring>
#include <new>

#include "osal/qx_osal.h"

// slot() places the first element right after the header, so the header struct must fill exactly
// the reserved bytes.
static_assert(sizeof(QX_OSAL_Ring) == QX_OSAL_RING_HEADER_SIZE);

namespace {

// A single snapshot of offsets and shape, so each operation checks and uses the same values
// throughout.
struct View {
    uint32_t read, write, capacity, elementSize;
};

// atomic_ref lets the plain header fields of raw ring memory take atomic loads and stores without
// being atomic types.
std::atomic_ref<uint32_t> read_ref(QX_OSAL_Ring* r) { return std::atomic_ref<uint32_t>(r->readOffset); }
std::atomic_ref<uint32_t> write_ref(QX_OSAL_Ring* r) { return std::atomic_ref<uint32_t>(r->writeOffset); }

uint8_t* slot(QX_OSAL_Ring* r, uint32_t offset) {
    return reinterpret_cast<uint8_t*>(r) + QX_OSAL_RING_HEADER_SIZE + offset;
}

// Reads both offsets; false when they do not fit the ring's shape.
bool view(QX_OSAL_Ring* r, View* v) {
    v->read = read_ref(r).load(std::memory_order_acquire);
    v->write = write_ref(r).load(std::memory_order_acquire);
    v->capacity = r->capacity;
    v->elementSize = r->elementSize;
    const uint32_t es = v->elementSize;
    // With the capacity a multiple of the element size and both offsets aligned to it, advance()
    // lands exactly on capacity. With capacity 12 and size 4, the offsets run 0, 4, 8, 0.
    return es != 0 && v->capacity % es == 0 && v->capacity / es >= 2 && v->read < v->capacity &&
           v->write < v->capacity && v->read % es == 0 && v->write % es == 0;
}

uint32_t advance(const View& v, uint32_t offset) {
    offset += v.elementSize;
    return offset == v.capacity ? 0 : offset;
}

}  // namespace

// With 3 slots of 4 bytes, the capacity is 12 and *bytes is 12 plus the header size. *bytes stays
// 0 on any rejection.
QX_Status QX_OSAL_Ring_Bytes(uint32_t slots, uint32_t elementSize, size_t* bytes) {
    if (!bytes) return QX_ERR_BAD_ARGUMENT;
    *bytes = 0;
    // Counts of elements are reported in a status word: at most 2^31 - 1 held.
    if (slots < 2 || slots > 0x80000000u || elementSize == 0) return QX_ERR_BAD_ARGUMENT;
    // The 64-bit product cannot wrap, and the capacity must fit the 32-bit offsets.
    const uint64_t capacity = uint64_t{slots} * elementSize;
    if (capacity > UINT32_MAX || capacity > SIZE_MAX - QX_OSAL_RING_HEADER_SIZE) return QX_ERR_BAD_ARGUMENT;
    *bytes = static_cast<size_t>(capacity) + QX_OSAL_RING_HEADER_SIZE;
    return QX_OK;
}

// *out is null on every failure. The memory comes from operator new, so only QX_OSAL_Ring_Free may
// release it.
QX_Status QX_OSAL_Ring_Alloc(QX_OSAL_Ring** out, uint32_t slots, uint32_t elementSize) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    *out = nullptr;
    size_t bytes = 0;
    QX_Status st = QX_OSAL_Ring_Bytes(slots, elementSize, &bytes);
    if (st != QX_OK) return st;
    void* mem = ::operator new(bytes, std::nothrow);
    if (!mem) return QX_ERR_NO_MEMORY;
    auto* ring = static_cast<QX_OSAL_Ring*>(mem);
    st = QX_OSAL_Ring_Init(ring, slots, elementSize);
    if (st != QX_OK) {
        ::operator delete(mem);
        return st;
    }
    *out = ring;
    return QX_OK;
}

void QX_OSAL_Ring_Free(QX_OSAL_Ring** ring) {
    if (!ring || !*ring) return;
    ::operator delete(static_cast<void*>(*ring));
    *ring = nullptr;
}

// The caller's memory must hold QX_OSAL_Ring_Bytes bytes, because all of them are zeroed. Both
// offsets start at 0, which means empty.
QX_Status QX_OSAL_Ring_Init(QX_OSAL_Ring* ring, uint32_t slots, uint32_t elementSize) {
    if (!ring) return QX_ERR_BAD_ARGUMENT;
    size_t bytes = 0;
    QX_Status st = QX_OSAL_Ring_Bytes(slots, elementSize, &bytes);
    if (st != QX_OK) return st;
    std::memset(static_cast<void*>(ring), 0, bytes);
    ring->dataOffset = QX_OSAL_RING_HEADER_SIZE;
    ring->capacity = slots * elementSize;
    ring->elementSize = elementSize;
    return QX_OK;
}

// One slot always stays unused so that full (next equals read) differs from empty (read equals
// write). A ring of 3 slots holds 2.
QX_Status QX_OSAL_Ring_Put(QX_OSAL_Ring* ring, const void* element) {
    if (!ring || !element) return QX_ERR_BAD_ARGUMENT;
    View v;
    if (!view(ring, &v)) return QX_ERR_FAILED;
    const uint32_t next = advance(v, v.write);
    if (next == v.read) return QX_ERR_FULL;
    std::memcpy(slot(ring, v.write), element, v.elementSize);
    // If this store came before the copy, the reader could take the slot before its bytes arrived.
    write_ref(ring).store(next, std::memory_order_release);
    return QX_OK;
}

QX_Status QX_OSAL_Ring_Get(QX_OSAL_Ring* ring, void* element) {
    if (!ring || !element) return QX_ERR_BAD_ARGUMENT;
    View v;
    if (!view(ring, &v)) return QX_ERR_FAILED;
    if (v.read == v.write) return QX_ERR_EMPTY;
    std::memcpy(element, slot(ring, v.read), v.elementSize);
    read_ref(ring).store(advance(v, v.read), std::memory_order_release);
    return QX_OK;
}

// Returns how many elements were put, as a non-negative status. An error comes back only when none
// fit: 5 offered with room for 2 gives 2, and count 0 gives 0.
QX_Status QX_OSAL_Ring_PutMany(QX_OSAL_Ring* ring, const void* elements, uint32_t count) {
    if (!ring || !elements) return QX_ERR_BAD_ARGUMENT;
    const auto* p = static_cast<const uint8_t*>(elements);
    uint32_t done = 0;
    for (; done < count; ++done) {
        // The size_t product keeps large indexes from wrapping at 32 bits.
        QX_Status st = QX_OSAL_Ring_Put(ring, p + size_t{done} * ring->elementSize);
        if (st != QX_OK) {
            if (done == 0) return st;
            break;
        }
    }
    return static_cast<QX_Status>(done);
}

QX_Status QX_OSAL_Ring_GetMany(QX_OSAL_Ring* ring, void* elements, uint32_t count) {
    if (!ring || !elements) return QX_ERR_BAD_ARGUMENT;
    auto* p = static_cast<uint8_t*>(elements);
    uint32_t done = 0;
    for (; done < count; ++done) {
        QX_Status st = QX_OSAL_Ring_Get(ring, p + size_t{done} * ring->elementSize);
        if (st != QX_OK) {
            if (done == 0) return st;
            break;
        }
    }
    return static_cast<QX_Status>(done);
}

QX_Status QX_OSAL_Ring_Count(QX_OSAL_Ring* ring) {
    if (!ring) return QX_ERR_BAD_ARGUMENT;
    View v;
    if (!view(ring, &v)) return QX_ERR_FAILED;
    // With capacity 12, size 4, read 8 and write 4, held is -4 + 12 = 8, which is 2 elements.
    int64_t held = int64_t{v.write} - v.read;
    if (held < 0) held += v.capacity;
    return static_cast<QX_Status>(held / v.elementSize);
}

QX_Status QX_OSAL_Ring_FreeSlots(QX_OSAL_Ring* ring) {
    if (!ring) return QX_ERR_BAD_ARGUMENT;
    View v;
    if (!view(ring, &v)) return QX_ERR_FAILED;
    int64_t room = int64_t{v.read} - v.write;
    // Equal offsets mean empty, so the full capacity counts, less the reserved slot: capacity 12
    // of size 4 gives 3 - 1 = 2.
    if (room <= 0) room += v.capacity;
    return static_cast<QX_Status>(room / v.elementSize - 1);
}

QX_Status QX_OSAL_Ring_Flush(QX_OSAL_Ring* ring, int mustBeZero) {
    if (!ring || mustBeZero != 0) return QX_ERR_BAD_ARGUMENT;
    View v;
    if (!view(ring, &v)) return QX_ERR_FAILED;
    // Only the read offset changes, so this belongs on the getting thread.
    read_ref(ring).store(v.write, std::memory_order_release);
    return QX_OK;
}

QX_Status QX_OSAL_Ring_IsValid(QX_OSAL_Ring* ring) {
    if (!ring) return QX_ERR_BAD_ARGUMENT;
    // Only the element size is checked, so a zeroed header counts as invalid.
    return ring->elementSize != 0 ? QX_OK : QX_ERR_FAILED;
}
