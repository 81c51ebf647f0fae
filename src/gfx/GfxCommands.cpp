// Drawing and object commands: one packet per call, built in a pooled command
// buffer; waited members copy their results from inside the reply only.
#include <string.h>
#include <sys/time.h>

#include "gfx/gfx_cmd.h"
#include "osal/byte_order.h"

using namespace gfx;

namespace {

// Rounds up to a multiple of four, e.g. 26 to 28 and 28 to itself.
uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

void now(long* sec, long* usec) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = static_cast<long>(tv.tv_sec);
    *usec = static_cast<long>(tv.tv_usec);
}
// Handles print as the pointers they are on the target.
void* token_ptr(uint32_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// Whether font is one that session s made on the system font.
bool uses_sys_font(uint32_t s, uint32_t font) {
    GfxSessionRef ses(s);
    // An unknown session matches no font, so the caller never waits for it.
    if (!ses) return false;
    std::lock_guard<std::mutex> g(ses->fontsLock);
    return ses->sysFonts.count(font) != 0;
}

// Commands made of {u32 object, rect, rect}.
QX_Status obj_two_rects(uint32_t s, uint16_t op, uint32_t object, const GfxRect* r1, const GfxRect* r2) {
    Cmd c(s);
    // The status is checked before any field is written, so a failed set-up returns its code and
    // nothing is sent.
    if (c.status()) return c.status();
    c.w32(4, object);
    c.rect(8, r1);
    c.rect(16, r2);
    return c.send(op, 24);
}

// {source, rect, target, a, rect, b}, 36 bytes.
QX_Status image_op278(uint32_t s, uint16_t op, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                      const GfxRect* r2, uint32_t b) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, source);
    c.rect(8, r1);
    c.w32(16, target);
    c.w32(20, a);
    c.rect(24, r2);
    c.w32(32, b);
    return c.send(op, 36);
}

// {image, rect, target, rect, rect, flags}, 40 bytes.
QX_Status image_op277(uint32_t s, uint16_t op, uint32_t image, const GfxRect* src, uint32_t target,
                      const GfxRect* dst, const GfxRect* rect, uint32_t flags) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, image);
    c.rect(8, src);
    c.w32(16, target);
    c.rect(20, dst);
    c.rect(28, rect);
    c.w32(36, flags);
    return c.send(op, 40);
}

// {source, rect, target, a, b, rect, opt}, 40 bytes.
QX_Status image_op285(uint32_t s, uint16_t op, uint32_t source, const GfxRect* r, uint32_t target, uint32_t a,
                      uint32_t b, const GfxRect* r2, const uint32_t* opt) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, source);
    c.rect(8, r);
    c.w32(16, target);
    c.w32(20, a);
    c.w32(24, b);
    c.rect(28, r2);
    c.opt(36, opt);
    return c.send(op, 40);
}

// {source, rect, target, a, b, c, rect, opt}, 44 bytes.
QX_Status image_op303(uint32_t s, uint16_t op, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                      uint32_t b, uint32_t cw, const GfxRect* r2, const uint32_t* opt) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, source);
    c.rect(8, r1);
    c.w32(16, target);
    c.w32(20, a);
    c.w32(24, b);
    c.w32(28, cw);
    c.rect(32, r2);
    c.opt(40, opt);
    return c.send(op, 44);
}

// List members: {target, a, rect, opt, n, items}.
QX_Status list_op(uint32_t s, uint16_t op, uint32_t target, uint32_t n, const void* items, size_t itemSize,
                  uint32_t a, const GfxRect* clip, const uint32_t* opt) {
    // An empty list sends nothing and succeeds.
    if (n == 0) return QX_OK;
    if (!items) return QX_ERR_BAD_ARGUMENT;
    // The size check is done in 64 bits so a large count cannot wrap past it; it covers the items,
    // the 28 bytes before them and the header. With eight-byte items and n = 100, that is 828
    // bytes plus the header.
    if (uint64_t{n} * itemSize + 28 + kHeader > kBufSize) return QX_ERR_FAILED;
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, target);
    c.w32(8, a);
    c.rect(12, clip);
    c.opt(20, opt);
    c.w32(24, n);
    c.bytes(28, items, n * itemSize);
    // The packet length is the items plus the 28 fixed bytes; the earlier check keeps this product
    // within 32 bits.
    return c.send(op, static_cast<uint32_t>(n * itemSize + 28));
}

// Polygon members: {target, pen, brush, rect, opt, n, items}.
QX_Status poly_op(uint32_t s, uint16_t op, uint32_t target, uint32_t n, const void* items, size_t itemSize,
                  uint32_t pen, uint32_t brush, const GfxRect* clip, const uint32_t* opt) {
    if (n == 0) return QX_OK;
    if (!items) return QX_ERR_BAD_ARGUMENT;
    // As in list_op, but with 32 fixed bytes, because pen and brush each take a word.
    if (uint64_t{n} * itemSize + 32 + kHeader > kBufSize) return QX_ERR_FAILED;
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, target);
    c.w32(8, pen);
    c.w32(12, brush);
    c.rect(16, clip);
    c.opt(24, opt);
    c.w32(28, n);
    // Points are u32 values: written little-endian whatever the caller's order.
    if (itemSize == 4) {
        const auto* pts = static_cast<const uint32_t*>(items);
        for (uint32_t i = 0; i < n; ++i) c.w32(32 + 4 * i, pts[i]);
    } else {
        // Wider items are copied byte for byte, in the caller's order.
        c.bytes(32, items, n * itemSize);
    }
    return c.send(op, static_cast<uint32_t>(n * itemSize + 32));
}

// Layer updates: {layer, a, 16 bytes, flags}.
QX_Status layer_update(uint32_t s, uint16_t op, uint32_t layer, uint32_t a, bool hasA, int waitFlag,
                       const void* rects, uint32_t flags) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, layer);
    // Without hasA, offset 8 is not written.
    if (hasA) c.w32(8, a);
    // With no rects, the 16 bytes are left unwritten and bit 0x100 is set in the flags instead.
    if (rects)
        c.bytes(12, rects, 16);
    else
        flags |= 0x100;
    c.w32(28, flags);
    return c.send_opt(op, 32, waitFlag);
}


// A waited query of two argument words, answered by one word.
QX_Status query_word(uint32_t s, uint16_t op, uint32_t a, uint32_t b, uint32_t* out) {
    // A null output is rejected before a buffer is taken.
    if (!out) return QX_ERR_BAD_MESSAGE;
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, a);
    c.w32(8, b);
    QX_Status rc = c.wait(op, 12);
    if (rc != QX_OK) return rc;
    // The answer word is read only after the reply is known to hold it.
    if (!c.has(0, 4)) return QX_ERR_BAD_MESSAGE;
    *out = c.r32(0);
    return QX_OK;
}

}  // namespace

gfx::DirectFb& gfx::direct_fb() {
    // A function-local static is built on first use, so every caller shares one state.
    static DirectFb state;
    return state;
}

extern "C" {

QX_Status GfxDestroyObject(uint32_t s, uint32_t object) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, object);
    QX_Status rc = c.send(GFX_OP_DESTROY_OBJECT, 8);
    // Only after a successful send is the object dropped from the session's system-font set, so
    // uses_sys_font stops matching it; erasing an id that is not in the set does nothing.
    if (rc == QX_OK) {
        std::lock_guard<std::mutex> g(c.session()->fontsLock);
        c.session()->sysFonts.erase(object);
    }
    return rc;
}

QX_Status GfxCreateLayer(uint32_t s, uint32_t a, uint32_t b, uint32_t size, uint16_t cw, uint16_t d,
                         const GfxRect* rect, uint32_t, uint32_t* id) {
    if (!id) return QX_ERR_BAD_MESSAGE;
    Cmd c(s);
    if (c.status()) return c.status();
    // The id is chosen here before the send, and the arguments start at 8 rather than 4. The
    // caller sees the id only if the send succeeds.
    uint32_t nid = c.new_id(GFX_TAG_LAYER);
    c.w32(8, a);
    c.w32(12, b);
    c.w32(16, size);
    c.w32(20, cw);
    c.w32(24, d);
    c.rect(28, rect);
    // The packet is sent as 96 bytes although its fields end at 36.
    QX_Status rc = c.send(GFX_OP_CREATE_LAYER, 96);
    if (rc == QX_OK) {
        *id = nid;
        // The layer is remembered for the direct-fb session and is later used by the marker path
        // of GfxSetLayerAttributes.
        if (s == gfx_direct_fb_session()) direct_fb().layer = nid;
    }
    return rc;
}

QX_Status GfxGetLayerAttributes(uint32_t s, uint32_t layer, uint32_t* w1, uint32_t* w2, uint32_t* w3,
                                GfxRect* rect, uint16_t* h1, uint16_t* h2) {
    Cmd c(s);
    if (c.status()) return c.status();
    // Each non-null output pointer sets one request bit. For example, w1 and rect give 0x21.
    uint32_t mask = (w1 ? 0x01 : 0) | (w2 ? 0x02 : 0) | (w3 ? 0x04 : 0) | (h1 ? 0x08 : 0) | (h2 ? 0x10 : 0) |
                    (rect ? 0x20 : 0);
    c.w32(4, layer);
    c.w32(8, mask);
    QX_Status rc = c.wait(261, 104);
    if (rc != QX_OK) return rc;
    if (!c.has(8, 4)) return QX_ERR_BAD_MESSAGE;
    // The server's bits are ANDed with the request, so a field is written only through a pointer
    // that was given. With a request of 0x21 and a reply of 0x01, only w1 is written.
    uint32_t got = c.r32(8) & mask;
    struct Field {
        uint32_t bit, off, size;
    };
    static const Field fields[] = {{0x01, 12, 4}, {0x02, 16, 4}, {0x04, 20, 4}, {0x08, 24, 2}, {0x10, 28, 2}, {0x20, 32, 8}};
    // Every returned field is checked against the reply length before any output is written, so on
    // QX_ERR_BAD_MESSAGE no output is changed.
    for (const Field& f : fields)
        if ((got & f.bit) && !c.has(f.off, f.size)) return QX_ERR_BAD_MESSAGE;
    if (got & 0x01) *w1 = c.r32(12);
    if (got & 0x02) *w2 = c.r32(16);
    if (got & 0x04) *w3 = c.r32(20);
    if (got & 0x08) *h1 = c.r16(24);
    if (got & 0x10) *h2 = c.r16(28);
    // The rect is built from four 16-bit values at offsets 32 to 38.
    if (got & 0x20) *rect = GfxRect{c.r16(32), c.r16(34), c.r16(36), c.r16(38)};
    return QX_OK;
}

QX_Status GfxSetLayerAttributes(uint32_t s, uint32_t layer, const uint32_t* w1, const uint32_t* w2,
                                const GfxRect* rect) {
    bool marker = false;
    // The three marker values are handled this way only for session 0 and layer 0.
    if (s == 0 && layer == 0 && w1 &&
        (*w1 == 0x1234ABCDu || *w1 == 0xABCD1234u || *w1 == 0xABCDABCDu)) {
        // This value only stores the rect in direct_fb, with no packet sent; a null rect leaves
        // the stored one as it was.
        if (*w1 == 0xABCDABCDu) {
            if (rect) {
                direct_fb().rect[0] = rect->x;
                direct_fb().rect[1] = rect->y;
                direct_fb().rect[2] = rect->w;
                direct_fb().rect[3] = rect->h;
            }
            return QX_OK;
        }
        // This value zeroes the stored rect, again with nothing sent.
        if (*w1 == 0xABCD1234u) {
            memset(direct_fb().rect, 0, sizeof direct_fb().rect);
            return QX_OK;
        }
        // The remaining value is redirected to the direct-fb session and the layer that
        // GfxCreateLayer recorded.
        s = gfx_direct_fb_session();
        layer = direct_fb().layer;
        marker = true;
    }
    // For any other session or layer, two of the values still set the marker, so offset 16 carries
    // direct_fb().value instead of w2.
    if (w1 && (*w1 == 0x1234ABCDu || *w1 == 0xABCD1234u)) marker = true;
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, layer);
    // The mask uses bits 0x01, 0x02 and 0x08. The w2 bit follows the pointer even when the marker
    // replaces its value.
    c.w32(8, (w1 ? 0x01 : 0) | (w2 ? 0x02 : 0) | (rect ? 0x08 : 0));
    c.opt(12, w1);
    if (marker)
        c.w32(16, direct_fb().value);
    else
        c.opt(16, w2);
    c.rect(24, rect);
    return c.send(262, 92);
}

QX_Status GfxUpdateLayer(uint32_t s, uint32_t layer, int wait, const void* rects, uint32_t flags) {
    return layer_update(s, GFX_OP_UPDATE_LAYER, layer, 0, false, wait, rects, flags);
}

QX_Status GfxNewImage(uint32_t s, int32_t a, uint16_t b, uint32_t cw, uint32_t* id) {
    if (!id) return QX_ERR_BAD_MESSAGE;
    Cmd c(s);
    if (c.status()) return c.status();
    uint32_t nid = c.new_id(GFX_TAG_IMAGE);
    // Only -1 becomes all ones; every other value of a is sent as 0, e.g. 5 gives 0.
    c.w32(8, a == -1 ? 0xFFFFFFFFu : 0);
    c.w32(12, cw);
    c.w32(16, b);
    QX_Status rc = c.send(264, 24);
    if (rc == QX_OK) *id = nid;
    return rc;
}

QX_Status GfxGetImageBuffer(uint32_t s, uint32_t object, GfxImageBuffer* record) {
    if (object == 0 || !record) return QX_ERR_BAD_ARGUMENT;
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, object);
    QX_Status rc = c.wait(265, 8);
    if (rc != QX_OK) return rc;
    // A 36-byte reply is required: the block word at 0 and seven words from 8 to 35, with offset 4
    // not read.
    if (!c.has(0, 36)) return QX_ERR_BAD_MESSAGE;
    record->block = c.r32(0);
    record->address = 0;
    for (int i = 0; i < 7; ++i) record->words[i] = c.r32(8 + 4 * i);
    if (record->block) {
        QX_CC_ShmHandle h = record->block;
        auto a = reinterpret_cast<uintptr_t>(QX_CC_SHM_GetAddr(&h));
        // The mapped address is rounded up to 32 bytes, e.g. 0x1005 becomes 0x1020; a failed
        // mapping leaves the address 0.
        record->address = a ? (a + 31) & ~uintptr_t{31} : 0;
    }
    return QX_OK;
}

QX_Status GfxObjectOp266(uint32_t s, uint32_t object, const uint8_t record[36]) {
    if (!record) return QX_ERR_BAD_ARGUMENT;
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, object);
    // The 36 bytes run from 12 to 48, which is the packet length; offset 8 is not written.
    c.bytes(12, record, 36);
    return c.send(266, 48);
}

QX_Status GfxObjectOp267(uint32_t s, uint32_t object, const GfxRect* r1, const GfxRect* r2) {
    return obj_two_rects(s, 267, object, r1, r2);
}

QX_Status GfxCreatePen(uint32_t s, uint32_t style, uint32_t argb, uint32_t* id) {
    if (!id) return QX_ERR_BAD_MESSAGE;
    Cmd c(s);
    if (c.status()) return c.status();
    uint32_t nid = c.new_id(GFX_TAG_PEN);
    c.w32(8, style);
    c.w32(12, argb);
    QX_Status rc = c.send(GFX_OP_CREATE_PEN, 28);
    if (rc == QX_OK) *id = nid;
    return rc;
}

QX_Status GfxCreateSolidBrush(uint32_t s, uint32_t argb, uint32_t* id) {
    if (!id) return QX_ERR_BAD_MESSAGE;
    Cmd c(s);
    if (c.status()) return c.status();
    uint32_t nid = c.new_id(GFX_TAG_BRUSH);
    c.w32(8, argb);
    QX_Status rc = c.send(GFX_OP_CREATE_SOLID_BRUSH, 12);
    if (rc == QX_OK) *id = nid;
    return rc;
}

QX_Status GfxCreatePatternBrush(uint32_t s, const uint8_t pattern[8], uint32_t* id) {
    if (!pattern || !id) return QX_ERR_BAD_MESSAGE;
    Cmd c(s);
    if (c.status()) return c.status();
    uint32_t nid = c.new_id(GFX_TAG_BRUSH);
    c.bytes(8, pattern, 8);
    QX_Status rc = c.send(GFX_OP_CREATE_PATTERN_BRUSH, 16);
    if (rc == QX_OK) *id = nid;
    return rc;
}

QX_Status GfxCreateBrush271(uint32_t s, const uint32_t words[8], uint32_t* id) {
    if (!words || !id) return QX_ERR_BAD_MESSAGE;
    Cmd c(s);
    if (c.status()) return c.status();
    uint32_t nid = c.new_id(GFX_TAG_BRUSH);
    for (int i = 0; i < 8; ++i) c.w32(8 + 4 * i, words[i]);
    // Eight words fill offsets 8 to 39, yet the packet is sent as 264 bytes.
    QX_Status rc = c.send(271, 264);
    if (rc == QX_OK) *id = nid;
    return rc;
}

QX_Status GfxCreateObject272(uint32_t s, uint32_t a, uint32_t b, uint32_t* id) {
    if (!id) return QX_ERR_BAD_MESSAGE;
    Cmd c(s);
    if (c.status()) return c.status();
    uint32_t nid = c.new_id(GFX_TAG_OBJ272);
    c.w32(8, a);
    c.w32(12, b);
    QX_Status rc = c.send(272, 16);
    if (rc == QX_OK) *id = nid;
    return rc;
}

QX_Status GfxQueryOp273(uint32_t s, uint32_t object, uint8_t a, uint32_t* out) {
    return query_word(s, 273, object, a, out);
}

QX_Status GfxQueryOp274(uint32_t s, uint32_t object, uint32_t* w1, uint32_t* w2) {
    Cmd c(s);
    if (c.status()) return c.status();
    uint32_t mask = (w1 ? 1 : 0) | (w2 ? 2 : 0);
    c.w32(4, object);
    c.w32(8, mask);
    QX_Status rc = c.wait(274, 20);
    if (rc != QX_OK) return rc;
    if (!c.has(8, 4)) return QX_ERR_BAD_MESSAGE;
    uint32_t got = c.r32(8) & mask;
    // The two answer words are required only when at least one requested bit came back.
    if (got && !c.has(0, 8)) return QX_ERR_BAD_MESSAGE;
    if (got & 1) *w1 = c.r32(0);
    if (got & 2) *w2 = c.r32(4);
    return QX_OK;
}

QX_Status GfxDrawImage(uint32_t s, uint32_t image, const GfxRect* src, uint32_t target, const GfxRect* dst,
                       const GfxRect* rect, uint32_t flags) {
    return image_op277(s, GFX_OP_DRAW_IMAGE, image, src, target, dst, rect, flags);
}
QX_Status GfxImageOp278(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                        const GfxRect* r2, uint32_t b) {
    return image_op278(s, 278, source, r1, target, a, r2, b);
}
// Always returns QX_ERR_NOT_IMPLEMENTED and sends nothing.
QX_Status GfxOp279Stub(uint32_t) { return QX_ERR_NOT_IMPLEMENTED; }

QX_Status GfxObjectOp280(uint32_t s, uint32_t object, const GfxRect* r1, const GfxRect* r2, const uint32_t six[6]) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, object);
    c.rect(8, r1);
    c.rect(16, r2);
    // With no six words, offsets 24 to 47 are not written, yet the packet is still sent as 48
    // bytes.
    if (six)
        for (int i = 0; i < 6; ++i) c.w32(24 + 4 * i, six[i]);
    return c.send(280, 48);
}

QX_Status GfxImageOp281(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                        const GfxRect* r2, uint32_t b, uint32_t cw) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, source);
    c.rect(8, r1);
    c.w32(16, target);
    c.w32(20, a);
    c.rect(24, r2);
    c.w32(32, b);
    c.w32(36, cw);
    return c.send(281, 40);
}

QX_Status GfxImageOp282(uint32_t s, uint32_t image, const GfxRect* src, uint32_t target, const GfxRect* dst,
                        const GfxRect* rect, uint32_t flags) {
    return image_op277(s, 282, image, src, target, dst, rect, flags);
}
QX_Status GfxImageOp283(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                        const GfxRect* r2, uint32_t b) {
    return image_op278(s, 283, source, r1, target, a, r2, b);
}

QX_Status GfxSendRawCommand(uint32_t s, const void* block) {
    if (!block) return QX_ERR_POINTER;
    const auto* p = static_cast<const uint8_t*>(block);
    uint32_t w0, n;
    memcpy(&w0, p, 4);
    // A block whose first word is zero succeeds with nothing sent.
    if (w0 == 0) return QX_OK;
    // The second word is the byte count copied from the start of the block, so it includes these
    // first two words.
    memcpy(&n, p + 4, 4);
    if (n == 0) return QX_ERR_BAD_MESSAGE;
    // The check is done in 64 bits so a count near the 32-bit limit cannot wrap.
    if (uint64_t{n} + 16 > kBufSize) return QX_GFX_ERR_TOO_LONG;
    Cmd c(s);
    if (c.status()) return c.status();
    c.bytes(4, block, n);
    // The copy starts at offset 4, so the packet is n + 4 bytes long.
    return c.send(284, n + 4);
}

QX_Status GfxImageOp285(uint32_t s, uint32_t source, const GfxRect* r, uint32_t target, uint32_t a, uint32_t b,
                        const GfxRect* r2, const uint32_t* opt) {
    return image_op285(s, 285, source, r, target, a, b, r2, opt);
}

QX_Status GfxListOp286(uint32_t s, uint32_t target, uint32_t n, const void* items, uint32_t a, const GfxRect* clip,
                       const uint32_t* opt) {
    return list_op(s, 286, target, n, items, 8, a, clip, opt);
}
QX_Status GfxListOp287(uint32_t s, uint32_t target, uint32_t n, const void* items, uint32_t a, const GfxRect* clip,
                       const uint32_t* opt) {
    return list_op(s, 287, target, n, items, 4, a, clip, opt);
}

QX_Status GfxListOp288(uint32_t s, uint32_t target, uint32_t a, const GfxRect* clip, uint32_t n, const uint8_t* bytes,
                       const uint32_t* opt) {
    if (n == 0) return QX_OK;
    if (!bytes) return QX_ERR_BAD_ARGUMENT;
    if (uint64_t{n} + 28 + kHeader > kBufSize) return QX_ERR_FAILED;
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, target);
    c.w32(8, a);
    c.rect(12, clip);
    c.opt(20, opt);
    c.w32(24, n);
    c.bytes(28, bytes, n);
    // Arbitrary byte counts are padded to whole words, e.g. n = 5 gives 33 and sends 36.
    return c.send(288, round4(n + 28));
}

QX_Status GfxOp289Stub(uint32_t) { return QX_ERR_NOT_IMPLEMENTED; }

QX_Status GfxImageOp290(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                        const GfxRect* r2, const uint32_t* opt) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, source);
    c.rect(8, r1);
    c.w32(16, target);
    c.w32(20, a);
    c.rect(24, r2);
    c.opt(32, opt);
    return c.send(290, 36);
}

QX_Status GfxObjectOp291(uint32_t s, uint32_t object, const GfxRect* r1, const GfxRect* r2) {
    return obj_two_rects(s, 291, object, r1, r2);
}

QX_Status GfxFillPolygon(uint32_t s, uint32_t target, uint32_t n, const uint32_t* points, uint32_t pen,
                         uint32_t brush, const GfxRect* clip, const uint32_t* opt) {
    return poly_op(s, GFX_OP_FILL_POLYGON, target, n, points, 4, pen, brush, clip, opt);
}
QX_Status GfxListOp293(uint32_t s, uint32_t target, uint32_t n, const void* items, uint32_t pen, uint32_t brush,
                       const GfxRect* clip, const uint32_t* opt) {
    return poly_op(s, 293, target, n, items, 8, pen, brush, clip, opt);
}

QX_Status GfxImageOp294(uint32_t s, uint32_t source, const GfxRect* r, uint32_t target, uint32_t a, uint32_t b,
                        const GfxRect* r2, const uint32_t* opt) {
    return image_op285(s, 294, source, r, target, a, b, r2, opt);
}

QX_Status GfxQueryOp295(uint32_t s, uint32_t a, uint32_t b, uint32_t* out) {
    return query_word(s, 295, a, b, out);
}

QX_Status GfxObjectOp296(uint32_t s, uint32_t a, uint32_t b, uint32_t cw, const uint32_t* opt) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, a);
    c.w32(8, b);
    c.w32(12, cw);
    c.opt(16, opt);
    return c.send(296, 20);
}

QX_Status GfxCreateImage(uint32_t s, uint32_t kind, uint32_t source, uint32_t* id) {
    if (source == 0 || !id) return QX_ERR_BAD_ARGUMENT;
    Cmd c(s);
    if (c.status()) return c.status();
    // The local id is not kept: the id comes from offset 4 of the reply.
    c.new_id(GFX_TAG_IMAGE);
    c.w32(8, kind);
    c.w32(12, source);
    QX_Status rc = c.wait(GFX_OP_CREATE_IMAGE, 16);
    if (rc != QX_OK) return rc;
    if (!c.has(4, 4)) return QX_ERR_BAD_MESSAGE;
    *id = c.r32(4);
    return QX_OK;
}

QX_Status GfxClearLayer(uint32_t s, uint32_t layer, uint32_t value, const GfxRect* r1, const GfxRect* r2,
                        const uint32_t* opt) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, layer);
    c.w32(8, value);
    c.rect(12, r1);
    c.rect(20, r2);
    c.opt(28, opt);
    // The cleared layer is recorded before the send, whatever its result.
    if (s == gfx_direct_fb_session()) direct_fb().cleared = layer;
    return c.send(GFX_OP_CLEAR_LAYER, 32);
}

QX_Status GfxObjectOp301(uint32_t s, uint32_t a, uint32_t b) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, a);
    c.w32(8, b);
    return c.send(301, 12);
}

QX_Status GfxImageOp302(uint32_t s, uint32_t source, const GfxRect* r, uint32_t target, uint32_t a, uint32_t b,
                        const GfxRect* r2, const uint32_t* opt) {
    return image_op285(s, 302, source, r, target, a, b, r2, opt);
}
QX_Status GfxImageOp303(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a, uint32_t b,
                        uint32_t cw, const GfxRect* r2, const uint32_t* opt) {
    return image_op303(s, 303, source, r1, target, a, b, cw, r2, opt);
}
QX_Status GfxImageOp304(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a, uint32_t b,
                        uint32_t cw, const GfxRect* r2, const uint32_t* opt) {
    // Shares 303's layout and differs only in opcode.
    return image_op303(s, 304, source, r1, target, a, b, cw, r2, opt);
}

QX_Status GfxQueryOp306(uint32_t s, uint32_t object, uint32_t* word, char* text, size_t capacity) {
    if (object == 0) return QX_ERR_BAD_ARGUMENT;
    if (text && capacity == 0) return QX_ERR_BAD_ARGUMENT;
    Cmd c(s);
    // Arguments are checked before a buffer is taken.
    if (c.status()) return c.status();
    c.w32(4, object);
    QX_Status rc = c.wait(306, 8);
    if (rc != QX_OK) return rc;
    if (word) {
        if (!c.has(0, 4)) return QX_ERR_BAD_MESSAGE;
        *word = c.r32(0);
    }
    if (text) {
        uint32_t len = c.reply_length();
        // The text starts 4 bytes into the reply, so a shorter reply cannot hold it.
        if (len < 4) return QX_ERR_BAD_MESSAGE;
        const char* src = reinterpret_cast<const char*>(c.payload() + 4);
        size_t room = len - 4, n = 0;
        while (n < room && src[n]) ++n;
        // The scan stops at the reply's end, so a string with no zero byte is rejected and not
        // read past.
        if (n == room) return QX_ERR_BAD_MESSAGE;  // not ended inside the reply
        // A long string is cut to capacity - 1 characters plus the zero byte; with a capacity of
        // 8, a 12-character name gives 7.
        if (n >= capacity) n = capacity - 1;
        memcpy(text, src, n);
        text[n] = 0;
    }
    return QX_OK;
}

QX_Status GfxCreateFont(uint32_t s, uint32_t fontFile, const char* name, uint32_t size, uint16_t a, uint16_t b,
                        uint32_t* id) {
    if (!id) return QX_ERR_BAD_ARGUMENT;
    Cmd c(s);
    if (c.status()) return c.status();
    uint32_t nid = c.new_id(GFX_TAG_FONT);
    long sec, usec;
    now(&sec, &usec);
    GfxTrace(2, "@%ld.%6ld Create Font from hFontFile=%p\n", sec, usec, token_ptr(fontFile));
    c.w32(8, fontFile);
    c.w32(12, size);
    c.w16(16, a);
    c.w16(18, b);
    uint32_t n = 0;
    if (name)
        while (n < 20 && name[n]) ++n;
    c.bytes(20, name, n);
    // The zero byte follows the copied characters.
    c.payload()[20 + n] = 0;
    // The length covers 20 fixed bytes, the name and its zero byte, rounded to a word: "Arial"
    // gives 26, so 28 bytes are sent.
    QX_Status rc = c.send(GFX_OP_CREATE_FONT, round4(21 + n));
    if (rc == QX_OK) {
        // A font made with no font file is recorded as a system font of this session, so
        // GfxDrawText waits for the loader before drawing with it.
        if (fontFile == 0) {
            std::lock_guard<std::mutex> g(c.session()->fontsLock);
            c.session()->sysFonts.insert(nid);
        }
        *id = nid;
        now(&sec, &usec);
        GfxTrace(2, "@%ld.%6ld Created Font %p from hFontFile=%p\n", sec, usec, token_ptr(nid), token_ptr(fontFile));
    }
    return rc;
}

QX_Status GfxObjectOp308(uint32_t s, uint32_t a, uint32_t b, uint32_t cw) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, a);
    c.w32(8, b);
    c.w32(12, cw);
    return c.send(308, 16);
}

QX_Status GfxQueryOp309(uint32_t s, uint32_t object, uint32_t a, uint32_t n, void* destination) {
    if (object == 0 || !destination) return QX_ERR_BAD_ARGUMENT;
    // The request is capped to what one reply can carry, and the reply must then hold all of it
    // before anything is copied.
    if (n > kMaxPayload) n = kMaxPayload;
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, object);
    c.w32(8, a);
    c.w32(12, n);
    QX_Status rc = c.wait(309, 16);
    if (rc != QX_OK) return rc;
    if (!c.has(0, n)) return QX_ERR_BAD_MESSAGE;
    memcpy(destination, c.payload(), n);
    return QX_OK;
}

QX_Status GfxQueryOp310(uint32_t s, uint32_t object, uint32_t record[10]) {
    if (!record) return QX_ERR_BAD_MESSAGE;
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, object);
    QX_Status rc = c.wait(310, 8);
    if (rc != QX_OK) return rc;
    // All ten words must be in the reply before any is copied.
    if (!c.has(0, 40)) return QX_ERR_BAD_MESSAGE;
    for (int i = 0; i < 10; ++i) record[i] = c.r32(4 * i);
    return QX_OK;
}

QX_Status GfxQueryOp311(uint32_t s, uint32_t object, const uint16_t* text, uint32_t n, uint32_t a, uint32_t* out) {
    if (!text || n == 0) return QX_ERR_BAD_ARGUMENT;
    // The size check is done in 64 bits, before the output pointer is checked.
    if (uint64_t{n} * 2 + 28 > kBufSize) return QX_ERR_FULL;
    if (!out) return QX_ERR_BAD_MESSAGE;
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, object);
    c.w32(8, n);
    c.w32(12, a);
    for (uint32_t i = 0; i < n; ++i) c.w16(16 + 2 * i, text[i]);
    // Two bytes per character after 16 fixed bytes, rounded to a word: 3 characters give 22, so 24
    // bytes are sent.
    QX_Status rc = c.wait(311, round4(2 * n + 16));
    if (rc != QX_OK) return rc;
    if (!c.has(0, 4)) return QX_ERR_BAD_MESSAGE;
    *out = c.r32(0);
    return QX_OK;
}

QX_Status GfxDrawText(uint32_t s, uint32_t layer, uint32_t font, const uint16_t* text, uint32_t count,
                      uint32_t position, uint32_t a, uint32_t foreground, uint32_t background, const GfxRect* clip,
                      const uint32_t* opt) {
    if (!text || count == 0) return QX_ERR_BAD_ARGUMENT;
    // At most 164 characters are sent, making a packet of at most 44 + 328 = 372 bytes.
    if (count > 164) count = 164;
    // The server drops text in the system font until the loader has handed it
    // the font: such a text drawn right after the first open (the first screen)
    // waits for the loader's end, which comes on a failure too. A loader held
    // up longer than that wait (a server that stopped answering) holds no text
    // after it: they are sent, and may be dropped. Text in other fonts never waits.
    if (uses_sys_font(s, font)) gfx::wait_sys_font_for_text();
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, layer);
    c.w32(8, font);
    c.w32(12, count);
    c.w32(16, position);
    c.w32(20, a);
    c.w32(24, foreground);
    c.w32(28, background);
    c.rect(32, clip);
    c.opt(40, opt);
    for (uint32_t i = 0; i < count; ++i) c.w16(44 + 2 * i, text[i]);
    // An odd count gets two bytes of padding, e.g. 3 characters give 50 and 52 bytes are sent.
    return c.send(GFX_OP_DRAW_TEXT, round4(44 + 2 * count));
}

QX_Status GfxFlush(uint32_t s, int wait) {
    Cmd c(s);
    if (c.status()) return c.status();
    // The wait value also goes in the packet.
    c.w32(4, static_cast<uint32_t>(wait));
    // A nonzero wait blocks for the server's reply; otherwise the packet is sent and the server is
    // prompted without waiting.
    if (wait) return c.wait(GFX_OP_FLUSH, 8);
    return c.send_and_kick(GFX_OP_FLUSH, 8);
}

QX_Status GfxImageOp315(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                        const GfxRect* r2) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, source);
    c.rect(8, r1);
    c.w32(16, target);
    c.w32(20, a);
    c.rect(24, r2);
    return c.send(315, 32);
}

QX_Status GfxObjectOp317(uint32_t s, uint32_t object, const uint8_t bytes[32]) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, object);
    c.bytes(8, bytes, 32);
    return c.send(317, 40);
}

QX_Status GfxObjectOp318(uint32_t s, uint32_t a, uint32_t b, uint32_t cw, uint32_t d) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, a);
    c.w32(8, b);
    c.w32(12, cw);
    c.w32(16, d);
    return c.send(318, 20);
}

QX_Status GfxObjectOp320(uint32_t s, uint32_t a) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, a);
    return c.send(320, 8);
}

QX_Status GfxImageOp324(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, const GfxRect* r2,
                        const GfxRect* r3, uint32_t a, uint32_t b) {
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, source);
    c.rect(8, r1);
    c.w32(16, target);
    c.rect(20, r2);
    c.rect(28, r3);
    c.w32(36, a);
    c.w32(40, b);
    return c.send(324, 44);
}

QX_Status GfxImageOp325(uint32_t s, uint32_t source, const GfxRect* r1, uint32_t target, uint32_t a,
                        const uint32_t record[4], const GfxRect* r2, uint32_t cw, uint32_t d, uint32_t e) {
    if (a == 0 || !record) return QX_ERR_BAD_ARGUMENT;
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, source);
    c.rect(8, r1);
    c.w32(16, target);
    c.w32(20, a);
    // The record is written only when cw is 1; otherwise offsets 24 to 39 are left as the buffer
    // holds them.
    if (cw == 1)
        for (int i = 0; i < 4; ++i) c.w32(24 + 4 * i, record[i]);
    c.rect(40, r2);
    c.w32(48, cw);
    c.w32(52, d);
    c.w32(56, e);
    return c.send(325, 60);
}

QX_Status GfxLayerOp326(uint32_t s, uint32_t layer, uint32_t a, int wait, const void* rects, uint32_t flags) {
    return layer_update(s, 326, layer, a, true, wait, rects, flags);
}

QX_Status GfxQueryOp327(uint32_t s, uint32_t object) {
    if (object == 0) return QX_ERR_BAD_ARGUMENT;
    Cmd c(s);
    if (c.status()) return c.status();
    c.w32(4, object);
    // Only the status of the waited reply is returned; none of its bytes are read.
    return c.wait(327, 12);
}

QX_Status GfxInstallFontFile(uint32_t s, QX_CC_ShmHandle gsb, uint32_t size, uint32_t* id) {
    if (!id || gsb == 0 || size == 0) return QX_ERR_BAD_ARGUMENT;
    void* addr = nullptr;
    // The shared block must map to an address before a buffer is taken, and a failed mapping
    // returns QX_ERR_HANDLE.
    if (GsbGetAddr(gsb, &addr) != QX_OK || !addr) return QX_ERR_HANDLE;
    Cmd c(s);
    if (c.status()) return c.status();
    long sec, usec;
    now(&sec, &usec);
    GfxTrace(2, "@%ld.%6ld Install FontFile for %d bytes\n", sec, usec, static_cast<int>(size));
    // As in GfxCreateImage, the local id is discarded and the installed id is read from offset 4
    // of the reply.
    c.new_id(GFX_TAG_FONT_FILE);
    c.w32(8, gsb);
    c.w32(12, size);
    QX_Status rc = c.wait(GFX_OP_INSTALL_FONT_FILE, 16);
    if (rc != QX_OK) return rc;
    if (!c.has(4, 4)) return QX_ERR_BAD_MESSAGE;
    *id = c.r32(4);
    GfxTrace(2, "Installed hFontFile = %p\n", token_ptr(*id));
    now(&sec, &usec);
    GfxTrace(2, "@%ld.%6ld Installed hFontFile=%p\n", sec, usec, token_ptr(*id));
    return QX_OK;
}

}  // extern "C"
