// Bulk-data commands (colour tables, pixels, the array command, table
// uploads), properties and the direct drawing calls. Bulk bytes travel in a
// block of the shared-memory window whose handle goes in the packet; sizes
// made from caller counts are computed in 64 bits and refused past the window.
#include <string.h>

#include <algorithm>

#include "gfx/gfx_cmd.h"
#include "osal/byte_order.h"

using namespace gfx;

namespace {

struct PixelFormat {
    uint32_t id;
    uint8_t flag, reserved, bytes, bits, a, r, g, b;
};
const PixelFormat kFormats[16] = {
    {0, 0, 0, 4, 32, 8, 8, 8, 8},  {1, 0, 0, 4, 32, 0, 8, 8, 8}, {2, 0, 0, 2, 16, 4, 4, 4, 4},
    {3, 0, 0, 2, 16, 0, 4, 4, 4},  {4, 0, 0, 2, 16, 1, 5, 5, 5}, {5, 0, 0, 2, 16, 0, 5, 5, 5},
    {6, 0, 0, 2, 16, 0, 5, 6, 5},  {7, 0, 0, 1, 8, 8, 8, 8, 8},  {8, 1, 0, 1, 8, 8, 0, 0, 0},
    {9, 0, 0, 1, 1, 0, 0, 0, 0},   {10, 1, 0, 2, 16, 0, 0, 0, 0}, {11, 1, 0, 2, 16, 0, 0, 0, 0},
    {}, {}, {}, {},
};

// Property rows: record kind (0 optional 16 bytes, 1 and 2 item arrays of 4 and
// 32 bytes, else a record of that many bytes), bytes sent and returned, and
// whether items go to the server (arraySent) or come back (arrayReturned).
struct PropertyRow {
    uint16_t kind;
    uint8_t sent, returned;
    uint16_t arraySent, arrayReturned;
};
const PropertyRow kProperties[22] = {
    {16, 0, 16, 0, 0}, {0, 16, 0, 0, 0}, {0, 16, 0, 0, 0}, {0, 16, 0, 0, 0}, {48, 0, 48, 0, 0},
    {48, 48, 0, 0, 0}, {4, 0, 4, 0, 0},  {4, 0, 4, 0, 0},  {4, 4, 0, 0, 0},  {4, 0, 4, 0, 0},
    {16, 16, 0, 0, 0}, {16, 16, 0, 0, 0}, {4, 0, 4, 0, 0}, {1, 8, 0, 0, 1},  {1, 8, 0, 1, 0},
    {4, 0, 4, 0, 0},   {2, 8, 0, 0, 2},  {2, 8, 0, 2, 0},  {2, 8, 0, 2, 0},  {16, 0, 16, 0, 0},
    {0, 16, 0, 0, 0},  {4, 4, 0, 0, 0},
};

constexpr uint32_t kWidestPixel = 4;  // bytes, of the widest pixel format
constexpr uint32_t kPropertyDirectInline = 100;  // larger blocks go through call 4
constexpr uint32_t kPropertyHead = 16;

// The most a block of the window can hold.
uint64_t window_limit() {
    uint32_t n = QX_CC_SHM_GetSize();
    return n ? n : 0xFFFFFFFFu;
}

// An address of this CPU that the server keeps for reference only.
uint32_t ref_token(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Rows kept in a block start at the first multiple of 32 above its address.
uint8_t* rows_start(void* block) {
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + 32) & ~uintptr_t{31});
}

// Whether [p, p + n) lies inside one view of the window.
bool inside_window(const uint8_t* p, uint64_t n) {
    const uint64_t size = QX_CC_SHM_GetSize();
    for (void* view : {QX_CC_SHM_GetUncachedBase(), QX_CC_SHM_GetCachedBase()}) {
        auto b = reinterpret_cast<uintptr_t>(view), a = reinterpret_cast<uintptr_t>(p);
        if (view && a >= b && a - b <= size && n <= size - (a - b)) return true;
    }
    return false;
}

// A block of the window, freed when it goes out of scope unless handed over.
class Block {
public:
    Block() = default;
    explicit Block(QX_CC_ShmHandle h) : h_(h) {}
    ~Block() {
        if (h_) QX_Gfx_ShmFree(&h_);
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    uint8_t* alloc(uint64_t size) {
        addr_ = static_cast<uint8_t*>(QX_Gfx_ShmAlloc(&h_, static_cast<uint32_t>(size)));
        if (!addr_) h_ = 0;
        return addr_;
    }
    QX_CC_ShmHandle handle() const { return h_; }
    uint8_t* address() const { return addr_; }
    // The server has it now (its packet is in the ring).
    void hand_over(bool queued) {
        if (queued) h_ = 0;
    }

private:
    QX_CC_ShmHandle h_ = 0;
    uint8_t* addr_ = nullptr;
};

// A command buffer taken with a reference of the pool, both given back at the end.
class PoolBuffer {
public:
    PoolBuffer() {
        if (GfxCmdBufPoolInit(kBufCount) != QX_OK) return;
        ref_ = true;
        if (GfxCmdBufGet(&buf_) != QX_OK) buf_ = nullptr;
    }
    ~PoolBuffer() {
        if (buf_) GfxCmdBufPut(buf_);
        if (ref_) GfxCmdBufPoolRelease();
    }
    PoolBuffer(const PoolBuffer&) = delete;
    PoolBuffer& operator=(const PoolBuffer&) = delete;
    GfxCmdBuf* get() const { return buf_; }

private:
    bool ref_ = false;
    GfxCmdBuf* buf_ = nullptr;
};

void put_rect(uint8_t* p, const GfxRect* r) {
    if (!r) return;
    qx::put_le16(p, r->x);
    qx::put_le16(p + 2, r->y);
    qx::put_le16(p + 4, r->w);
    qx::put_le16(p + 6, r->h);
}

// A drawing call's 16-byte record (zeros, and bit 8 of the flags, when absent)
// and the flags after it; then the call.
QX_Status draw_call(uint16_t fn, uint8_t* blk, uint8_t size, uint32_t recordAt, const uint8_t* record16,
                    uint32_t flags) {
    if (record16)
        memcpy(blk + recordAt, record16, 16);
    else
        flags |= 0x100;
    qx::put_le32(blk + recordAt + 16, flags);
    return GfxRpcCall(fn, blk, &size);
}

uint32_t signed16(uint16_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }

QX_Status table_entries(uint32_t s, uint16_t op, uint32_t object, uint32_t first, uint32_t count,
                        const uint32_t* entries, int wait) {
    if (count == 0) return QX_OK;
    if (!entries || (first & 0xFF) + uint64_t{count} > 256) return QX_ERR_BAD_ARGUMENT;
    Cmd c(s);
    if (c.status()) return c.status();
    Block block;
    uint8_t* p = block.alloc(uint64_t{count} * 4);
    if (!p) return QX_ERR_NO_MEMORY;
    for (uint32_t i = 0; i < count; ++i) qx::put_le32(p + 4 * i, entries[i]);
    c.w32(4, object);
    c.w32(8, first & 0xFF);
    c.w32(12, count);
    c.w32(24, block.handle());
    bool queued = false;
    QX_Status rc = c.send_opt(op, 32, wait & 0xFF, &queued);
    block.hand_over(queued);
    return rc;
}

// The array command's payload: record, the two {count, token} pairs, the items.
void lay_out_319(uint8_t* p, uint32_t s, const uint8_t* record, const GfxItemArray* a, const GfxItemArray* b) {
    qx::put_le32(p, s);
    if (record) memcpy(p + 4, record, 48);
    uint32_t at = 68;
    for (const GfxItemArray* arr : {a, b}) {
        if (!arr) continue;
        uint32_t pair = arr == a ? 52 : 60, bytes = arr->count * (arr == a ? 4 : 32);
        qx::put_le32(p + pair, arr->count);
        qx::put_le32(p + pair + 4, ref_token(arr->items));
        if (bytes) memcpy(p + at, arr->items, bytes);
        at += bytes;
    }
}

// Copies what the server returned for a property from data (avail bytes, the
// returned length as the server gave it) into the caller's record and items.
QX_Status property_copy_back(const PropertyRow& row, void* record, uint64_t recordSize, const uint8_t* data,
                             uint64_t avail, uint64_t returned) {
    if (!row.returned && !row.arrayReturned) return QX_OK;
    if (returned > avail) return QX_ERR_BAD_MESSAGE;
    uint64_t n = 0;
    if (row.returned) {
        n = std::min<uint64_t>({row.returned, recordSize, returned});
        memcpy(record, data, n);
    }
    if (row.arrayReturned) {
        const auto* arr = static_cast<const GfxItemArray*>(record);
        uint64_t want = uint64_t{arr->count} * (row.kind == 1 ? 4 : 32);
        memcpy(arr->items, data + n, std::min(want, returned - n));
    }
    return QX_OK;
}

}  // namespace

extern "C" {

uint32_t GfxBytesPerPixel(uint32_t format) {
    const PixelFormat& f = kFormats[format & 15];
    return f.id == format ? f.bytes : 0;
}

QX_Status GfxSetTableEntries275(uint32_t s, uint32_t object, uint32_t first, uint32_t count,
                                const uint32_t* entries, int wait) {
    return table_entries(s, 275, object, first, count, entries, wait);
}
QX_Status GfxSetTableEntries276(uint32_t s, uint32_t object, uint32_t first, uint32_t count,
                                const uint32_t* entries, int wait) {
    return table_entries(s, 276, object, first, count, entries, wait);
}

QX_Status GfxReadPixels(uint32_t s, uint32_t object, const GfxRect* rect, uint32_t stride, void* destination,
                        size_t capacity) {
    if (stride == 0 || !destination) return QX_ERR_BAD_ARGUMENT;
    const uint64_t asked = rect ? rect->h : capacity / stride;
    if (asked * stride > capacity) return QX_ERR_BAD_ARGUMENT;
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, object);
    c.rect(8, rect);
    c.w32(16, 1);
    c.w32(20, rect ? signed16(rect->h) : 0);
    c.w32(24, stride);
    c.w32(32, ref_token(destination));
    // Only a reply that says success names a block made for this read (a
    // refusal may carry anything there, the request's own words included).
    QX_Status rc = c.wait(GFX_OP_READ_PIXELS, 36);
    if (rc != QX_OK) return rc;
    if (!c.has(0, 12)) return QX_ERR_BAD_MESSAGE;
    Block block(c.r32(8));  // ours to free, whatever else the reply says
    const uint32_t rows = c.r32(0), pitch = c.r32(4);
    if (rows > asked) return QX_ERR_BAD_MESSAGE;
    if (rows == 0) return QX_OK;
    if (!block.handle()) return QX_ERR_BAD_MESSAGE;
    // The block holds at most the rows asked, each no wider than a row of the
    // rectangle at the widest pixel (without a rectangle: the caller's row),
    // from its first 32-byte boundary. The allocator cannot say how large a
    // block is, so a wider pitch is refused: it would take the rows from the
    // blocks beside this one.
    const uint64_t widest = rect ? uint64_t{rect->w} * kWidestPixel : stride;
    if (pitch > ((widest + 31) & ~uint64_t{31})) return QX_ERR_BAD_MESSAGE;
    QX_CC_ShmHandle h = block.handle();
    void* base = QX_Gfx_ShmMap(&h);
    if (!base) return QX_ERR_NO_MEMORY;
    const uint8_t* src = rows_start(base);
    if (!inside_window(src, uint64_t{rows} * pitch)) return QX_ERR_BAD_MESSAGE;
    auto* dst = static_cast<uint8_t*>(destination);
    const uint32_t n = std::min(pitch, stride);
    for (uint32_t i = 0; i < rows; ++i) memcpy(dst + size_t{i} * stride, src + size_t{i} * pitch, n);
    return QX_OK;
}

QX_Status GfxWritePixels(uint32_t s, uint32_t object, uint32_t a, uint32_t pitch, const GfxRect* rect,
                         const void* source, int wait) {
    if (!source || !rect || rect->w == 0 || rect->h == 0) return QX_ERR_BAD_ARGUMENT;
    const uint64_t blockPitch = (uint64_t{pitch} + 31) & ~uint64_t{31};
    const uint64_t size = rect->h * blockPitch + 32;
    if (size > window_limit()) return QX_ERR_BAD_ARGUMENT;
    Cmd c(s);
    if (c.status()) return c.status();
    Block block;
    uint8_t* p = block.alloc(size);
    if (!p) return QX_ERR_NO_MEMORY;
    uint8_t* dst = rows_start(p);
    const auto* src = static_cast<const uint8_t*>(source);
    for (uint32_t i = 0; i < rect->h; ++i) memcpy(dst + i * blockPitch, src + size_t{i} * pitch, pitch);
    c.w32(4, object);
    c.w32(8, a);
    c.rect(12, rect);
    c.w32(20, signed16(rect->h));
    c.w32(24, static_cast<uint32_t>(blockPitch));
    c.w32(28, block.handle());
    bool queued = false;
    QX_Status rc = c.send_opt(GFX_OP_WRITE_PIXELS, 36, wait & 0xFF, &queued);
    block.hand_over(queued);
    return rc;
}

QX_Status GfxDrawFromBuffer(uint32_t s, QX_CC_ShmHandle gsb, uint32_t a, uint32_t format, int16_t b, int16_t cw,
                            int16_t d, uint32_t e, uint32_t f, const GfxRect* rect) {
    if (b == 0 || cw == 0 || d == 0) return QX_ERR_BAD_ARGUMENT;
    void* addr = nullptr;
    if (GsbGetAddr(gsb, &addr) != QX_OK || !addr) return QX_ERR_HANDLE;
    const uint32_t bpp = GfxBytesPerPixel(format);
    if (bpp == 0) return QX_ERR_BAD_ARGUMENT;
    Cmd c(s);
    if (c.status()) return c.status();
    // What this CPU wrote through the cached view reaches the window first.
    const int64_t n = int64_t{b} * d * bpp;
    if (n > 0) QX_CC_SHM_CacheClean(addr, static_cast<uint32_t>(n));
    c.w32(4, gsb);
    c.w32(8, a);
    c.w32(12, format & 0xFFFF);
    c.w32(16, signed16(static_cast<uint16_t>(b)));
    c.w32(20, signed16(static_cast<uint16_t>(cw)));
    c.w32(24, signed16(static_cast<uint16_t>(d)));
    c.w32(28, e);
    c.w32(32, f);
    c.rect(36, rect);
    return c.wait(GFX_OP_DRAW_FROM_BUFFER, 48);
}

QX_Status GfxArrayOp319(uint32_t s, const uint8_t* record, const GfxItemArray* arrayA, const GfxItemArray* arrayB,
                        uint32_t* out) {
    if (!out) return QX_ERR_BAD_MESSAGE;
    if ((arrayA && arrayA->count && !arrayA->items) || (arrayB && arrayB->count && !arrayB->items))
        return QX_ERR_BAD_ARGUMENT;
    const uint64_t items = (arrayA ? uint64_t{arrayA->count} * 4 : 0) + (arrayB ? uint64_t{arrayB->count} * 32 : 0);
    const uint64_t total = 68 + items;
    if (total > window_limit()) return QX_ERR_BAD_ARGUMENT;
    Cmd c(s);
    if (c.status()) return c.status();
    QX_Status rc;
    if (kHeader + total <= kBufSize) {
        lay_out_319(c.payload(), s, record, arrayA, arrayB);
        rc = c.wait(GFX_OP_ARRAY_319, static_cast<uint32_t>(total));
    } else {
        Block block;
        uint8_t* p = block.alloc(total);
        if (!p) return QX_ERR_NO_MEMORY;
        memset(p, 0, total);
        lay_out_319(p, s, record, arrayA, arrayB);
        c.w32(4, block.handle());
        bool queued = false;
        rc = c.wait(GFX_OP_ARRAY_319 | GFX_OP_IN_BLOCK, 8, &queued);
        block.hand_over(queued);
    }
    if (rc != QX_OK) return rc;
    if (!c.has(0, 4)) return QX_ERR_BAD_MESSAGE;
    *out = c.r32(0);
    return QX_OK;
}

QX_Status GfxProperty(uint32_t a, uint32_t value, uint32_t number, void* record, int direct) {
    if (number >= 22) return QX_ERR_BAD_ARGUMENT;
    const PropertyRow& row = kProperties[number];
    if (row.kind != 0 && !record) return QX_ERR_POINTER;
    const bool isArray = row.kind == 1 || row.kind == 2;
    const auto* arr = isArray ? static_cast<const GfxItemArray*>(record) : nullptr;
    if (arr && (arr->count == 0 || !arr->items)) return QX_ERR_BAD_ARGUMENT;
    const uint64_t recordSize = row.kind == 0 ? (record ? 16 : 0) : isArray ? 8 : row.kind;
    const uint64_t arrayBytes = arr ? uint64_t{arr->count} * (row.kind == 1 ? 4 : 32) : 0;
    const uint64_t size = kPropertyHead + recordSize + arrayBytes;
    if (size > window_limit()) return QX_ERR_BAD_ARGUMENT;
    const bool returns = row.returned || row.arrayReturned;
    if (!direct && returns) return QX_ERR_BAD_ARGUMENT;  // the ring path reads no reply
    const bool large = direct ? size > kPropertyDirectInline : size + 28 > kBufSize;
    if (direct && large && size > 0xFFFF) return QX_ERR_BAD_ARGUMENT;  // call 4 names it in 16 bits

    auto build = [&](uint8_t* p) {
        qx::put_le32(p, a);
        qx::put_le32(p + 4, value);
        qx::put_le32(p + 8, number);
        qx::put_le32(p + 12, ref_token(record));
        uint8_t* rec = p + kPropertyHead;
        if (row.sent && record) {
            if (arr) {
                qx::put_le32(rec, arr->count);
                qx::put_le32(rec + 4, ref_token(arr->items));
            } else {
                memcpy(rec, record, std::min<uint64_t>(row.sent, recordSize));
            }
        }
        if (row.arraySent && arr) memcpy(rec + recordSize, arr->items, arrayBytes);
    };

    if (!direct) {
        Cmd c(a);
        if (c.status()) return c.status();
        if (!large) {
            build(c.payload());
            return c.send(GFX_OP_PROPERTY, static_cast<uint32_t>(size));
        }
        Block block;
        uint8_t* p = block.alloc(size);
        if (!p) return QX_ERR_NO_MEMORY;
        memset(p, 0, size);
        build(p);
        c.w32(4, block.handle());
        bool queued = false;
        QX_Status rc = c.send(GFX_OP_PROPERTY | GFX_OP_IN_BLOCK, 8, &queued);
        block.hand_over(queued);
        return rc;
    }

    // The call holds the pool for its whole length: a last GfxClose meanwhile
    // must not free the buffer that the reply is written into.
    PoolBuffer held;
    GfxCmdBuf* buf = held.get();
    if (!buf) return QX_ERR_FAILED;
    if (!large) {
        build(buf->bytes);
        uint8_t len = static_cast<uint8_t>(size);
        QX_Status rc = GfxRpcCall(GFX_RPC_PROPERTY, buf->bytes, &len);
        if (rc != QX_OK) return rc;
        uint64_t returned = len >= kPropertyHead ? len - kPropertyHead : 0;
        if (returns && len < kPropertyHead) return QX_ERR_BAD_MESSAGE;
        return property_copy_back(row, record, recordSize, buf->bytes + kPropertyHead, size - kPropertyHead,
                                  returned);
    }
    Block block;
    uint8_t* p = block.alloc(size);
    if (!p) return QX_ERR_NO_MEMORY;
    memset(p, 0, size);
    build(p);
    uint8_t call[20] = {};
    qx::put_le16(call, static_cast<uint16_t>(size));
    qx::put_le16(call + 2, GFX_OP_PROPERTY | GFX_OP_IN_BLOCK);
    qx::put_le32(call + 4, QX_Gfx_NewHandleId(1));
    qx::put_le32(call + 12, a);
    qx::put_le32(call + 16, block.handle());
    uint8_t len = sizeof call;
    QX_Status rc = GfxRpcCall(GFX_RPC_PROPERTY_SHARED, call, &len);
    if (rc != QX_OK) return rc;
    return property_copy_back(row, record, recordSize, p + kPropertyHead, size - kPropertyHead, qx::get_le16(p));
}

QX_Status GfxUploadTable(uint32_t s, const uint32_t header[9], const void* table, int wait) {
    if (!header || !table) return QX_GFX_ERR_NULL_ARGUMENT;
    if (s == 0) return QX_GFX_ERR_NO_SESSION;
    auto t = [&](uint32_t i) {
        uint32_t v;
        memcpy(&v, static_cast<const uint8_t*>(table) + 4 * i, 4);
        return v;
    };
    uint64_t size;
    switch (header[0]) {
    case 1: case 2: case 4: size = uint64_t{t(0)} * 16 + 4; break;
    case 8: size = uint64_t{t(0)} * 24 + 4; break;
    case 256: size = uint64_t{t(1)} * 24 + 12; break;
    case 512: size = 36; break;
    default: return QX_ERR_NOT_IMPLEMENTED;
    }
    if (size > window_limit()) return QX_ERR_BAD_ARGUMENT;
    Cmd c(s);
    if (c.status() == QX_ERR_BAD_ARGUMENT) return QX_GFX_ERR_NOT_AVAILABLE;
    if (c.status()) return QX_GFX_ERR_NO_COMMAND_BUFFER;
    for (uint32_t i = 0; i < 9; ++i) c.w32(8 + 4 * i, header[i]);
    DirectFb& dfb = direct_fb();
    const uint16_t* r = dfb.rect;
    // The corner pair t1..t4 is read only when the table holds it.
    if (s == gfx_direct_fb_session() && header[0] == 1 && r[0] && r[1] && r[2] && r[3] && size >= 20) {
        const uint32_t t1 = t(1), t2 = t(2), t3 = t(3), t4 = t(4);
        if (r[0] == t1 && r[1] == t2 && r[2] == t3 && r[3] == t4) {
            dfb.value = header[1];
            c.w32(16, 0);
            c.w32(20, 273);
        } else if (r[2] >= t1 && t3 >= r[0] && t4 >= r[1] && r[3] >= t2) {
            dfb.value = header[1];
            c.w32(20, 273);
        }
    }
    if (44 + size + kHeader <= kBufSize) {
        memcpy(c.payload() + 44, table, size);
        return c.send_opt(GFX_OP_UPLOAD_TABLE, static_cast<uint32_t>(44 + size), wait);
    }
    Block block;
    uint8_t* p = block.alloc(size);
    if (!p) return QX_GFX_ERR_NO_SHARED_BLOCK;
    memcpy(p, table, size);
    c.w32(4, block.handle());
    bool queued = false;
    QX_Status rc = c.send_opt(GFX_OP_UPLOAD_TABLE | GFX_OP_IN_BLOCK, 44, wait, &queued);
    block.hand_over(queued);
    return rc;
}

QX_Status GfxDirectCall6(uint32_t a, uint32_t b, const GfxRect* r1, const GfxRect* r2, uint32_t cw,
                         const uint8_t* record16, uint32_t flags) {
    uint8_t blk[52] = {};
    qx::put_le32(blk, a);
    qx::put_le32(blk + 4, b);
    put_rect(blk + 8, r1);
    put_rect(blk + 16, r2);
    qx::put_le32(blk + 24, cw);
    return draw_call(GFX_RPC_6, blk, sizeof blk, 28, record16, flags);
}

QX_Status GfxDirectCall10(uint32_t a, uint32_t b, uint32_t cw, const GfxRect* r1, const GfxRect* r2, uint32_t d,
                          const uint8_t* record16, uint32_t flags) {
    uint8_t blk[56] = {};
    qx::put_le32(blk, a);
    qx::put_le32(blk + 4, b);
    qx::put_le32(blk + 8, cw);
    put_rect(blk + 12, r1);
    put_rect(blk + 20, r2);
    qx::put_le32(blk + 28, d);
    return draw_call(GFX_RPC_10, blk, sizeof blk, 32, record16, flags);
}

QX_Status GfxDirectCall7(uint32_t a, uint32_t b, uint32_t cw) {
    uint8_t blk[12];
    qx::put_le32(blk, a);
    qx::put_le32(blk + 4, b);
    qx::put_le32(blk + 8, cw);
    uint8_t len = sizeof blk;
    return GfxRpcCall(GFX_RPC_7, blk, &len);
}

}  // extern "C"
