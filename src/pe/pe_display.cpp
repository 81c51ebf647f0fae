// Display planes and display controls: one remote call each.
#include "pe/pe_display.h"

#include "pe/pe_block.h"

using pe::PeBlock;

namespace {

// Packs one rectangle into two block words: x and y go in halves 0 and 1 of the given word, and
// width and height go in halves 0 and 1 of the next word. SetPlaneRect calls it with word 2 for
// the source, which fills words 2 and 3, and with word 4 for the destination, which fills words 4
// and 5. A null rectangle adds nothing to its two words.
void put_rect(PeBlock& k, unsigned word, const QX_PE_Rect* r) {
    if (!r) return;  // zeros
    k.set_half(word, 0, r->x);
    k.set_half(word, 1, r->y);
    k.set_half(word + 1, 0, r->width);
    k.set_half(word + 1, 1, r->height);
}

// Reads a rectangle back using the same half layout as put_rect, so words 2 and 3 of an answer
// give the source and words 4 and 5 give the destination. The rectangle pointer must be non-null;
// the only caller checks this before it sends.
void get_rect(const PeBlock& k, unsigned word, QX_PE_Rect* r) {
    r->x = k.half(word, 0);
    r->y = k.half(word, 1);
    r->width = k.half(word + 1, 0);
    r->height = k.half(word + 1, 1);
}

// Gives 0 when no buffer is given, so the optional-buffer calls still fill their buffer word with
// a defined value.
uint32_t remote_id(QX_PE_DataBuffer b) {
    return b ? b->remoteId : 0;
}

// Every form of remote call 1476 goes through here with block size 8. The list holds the object,
// the sub-command and four payload words. Subs 1 to 8 fill only the first payload word. Sub 9
// leaves that word 0 and fills the next three. Sub 10 fills only the second payload word.
QX_Status sub_call(QX_PE_Context context, uint32_t object, uint32_t sub, uint32_t w3, uint32_t w4,
                   uint32_t w5, uint32_t w6) {
    return PeBlock::send(context, 1476, 8, {object, sub, w3, w4, w5, w6});
}

}  // namespace

// Either rectangle may be null; put_rect then skips its words.
QX_Status QX_PE_SetPlaneRect(QX_PE_Context context, uint32_t plane, const QX_PE_Rect* source,
                             const QX_PE_Rect* destination) {
    PeBlock k(QX_PE_RPC_SET_PLANE_RECT, 7);
    // In every block built by hand in this file, open comes before any argument check. A bad
    // context is therefore reported ahead of bad arguments, and its error is returned unchanged.
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = plane;
    put_rect(k, 2, source);
    put_rect(k, 4, destination);
    QX_Status r = k.call();
    // An answer of 1 is reported as QX_OK; any other answer is passed back as it is.
    return r == 1 ? QX_OK : r;
}

QX_Status QX_PE_GetPlaneRect(QX_PE_Context context, uint32_t plane, QX_PE_Rect* source,
                             QX_PE_Rect* destination) {
    PeBlock k(QX_PE_RPC_GET_PLANE_RECT, 7);
    if (QX_Status e = k.open(context)) return e;
    // Both outputs are required, even though each is filled on its own.
    if (!source || !destination) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = plane;
    // Any nonzero answer returns at once and leaves both rectangles untouched.
    if (QX_Status r = k.call()) return r;
    get_rect(k, 2, source);
    get_rect(k, 4, destination);
    return QX_OK;
}

// The nine arguments fill words 1 to 9 in order; for example, a1 goes in word 1 and a9 in word 9.
// Word 10 stays unset, while 1423 below uses it with the same size of 12.
QX_Status QX_PE_SetDisplayParam1284(QX_PE_Context context, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                    uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9) {
    PeBlock k(1284, 12);
    if (QX_Status e = k.open(context)) return e;
    const uint32_t a[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9};
    for (unsigned i = 0; i < 9; ++i) k.w[1 + i] = a[i];
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1423(QX_PE_Context context, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                    uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9,
                                    uint32_t a10) {
    // Same packing as 1284, with the tenth argument landing in word 10.
    PeBlock k(1423, 12);
    if (QX_Status e = k.open(context)) return e;
    const uint32_t a[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
    for (unsigned i = 0; i < 10; ++i) k.w[1 + i] = a[i];
    return k.call();
}

QX_Status QX_PE_GetDisplayParam1286(QX_PE_Context context, uint32_t object, uint32_t* p2, uint32_t* p3,
                                    uint32_t* p4, uint32_t* p5, uint32_t* p6, uint32_t* p7, uint32_t* p8,
                                    uint32_t* p9) {
    PeBlock k(1286, 12);
    if (QX_Status e = k.open(context)) return e;
    // All eight outputs are checked before anything is sent. A single null gives QX_ERR_POINTER,
    // not the QX_ERR_BAD_ARGUMENT used by most checks here.
    uint32_t* out[] = {p2, p3, p4, p5, p6, p7, p8, p9};
    for (uint32_t* p : out)
        if (!p) return QX_ERR_POINTER;
    k.w[1] = object;
    if (QX_Status r = k.call()) return r;
    // Each output takes the next word: out[i] receives word 2 + i, so p2 gets word 2 and p9 gets
    // word 9.
    for (unsigned i = 0; i < 8; ++i) *out[i] = k.w[2 + i];
    return QX_OK;
}

QX_Status QX_PE_SetDisplayBuffer1291(QX_PE_Context context, uint32_t object, QX_PE_DataBuffer buffer,
                                     const void* record16) {
    PeBlock k(1291, 8);
    if (QX_Status e = k.open(context)) return e;
    // The buffer is required and goes out as its remote id in word 2. The 16-byte record is
    // optional and is copied in at byte offset 12 only when given.
    if (!buffer) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = object;
    k.w[2] = buffer->remoteId;
    if (record16) k.put_bytes(12, record16, 16);
    return k.call();
}

// The output pointer is handed to call_reading as its argument test, together with a reader that
// copies 8 bytes from byte offset 8 of the answer.
QX_Status QX_PE_GetDisplayParam1297(QX_PE_Context context, uint32_t object, void* out8) {
    return pe::call_reading(1297, 5, context, object, out8,
                            [&](const PeBlock& k) { k.get_bytes(8, out8, 8); });
}

// Same as 1297, but it copies 4 bytes from the same offset and uses a block size one smaller.
QX_Status QX_PE_GetDisplayParam1298(QX_PE_Context context, uint32_t object, void* out4) {
    return pe::call_reading(1298, 4, context, object, out4,
                            [&](const PeBlock& k) { k.get_bytes(8, out4, 4); });
}

QX_Status QX_PE_SetDisplayBuffer1317(QX_PE_Context context, QX_PE_DataBuffer buffer, uint8_t a2,
                                     const void* bytes32, uint32_t a4) {
    PeBlock k(1317, 13);
    if (QX_Status e = k.open(context)) return e;
    // Both the buffer and the 32 bytes are required. The layout is: a2 in byte 0 of word 1, the 32
    // bytes from byte offset 8, a4 in word 10 and the buffer's remote id in word 11.
    if (!buffer || !bytes32) return QX_ERR_BAD_ARGUMENT;
    k.set_byte(1, 0, a2);
    k.put_bytes(8, bytes32, 32);
    k.w[10] = a4;
    k.w[11] = buffer->remoteId;
    return k.call();
}

QX_Status QX_PE_SetDisplayData1421(QX_PE_Context context, uint8_t a1, uint32_t count, const uint32_t* words) {
    PeBlock k(1421, 12);
    if (QX_Status e = k.open(context)) return e;
    // a1 must be 0 to 7 and count 0 to 8, and words must be non-null even when count is 0.
    if (a1 > 7 || count > 8 || !words) return QX_ERR_BAD_ARGUMENT;
    k.set_byte(1, 0, a1);
    k.w[2] = count;
    // Only count words are copied, starting at word 3. A count of 8 fills words 3 to 10; a count
    // of 0 sends only a1 and the count.
    for (uint32_t i = 0; i < count; ++i) k.w[3 + i] = words[i];
    return k.call();
}

QX_Status QX_PE_SetDisplayBuffer1438(QX_PE_Context context, uint32_t object, uint32_t mode,
                                     QX_PE_DataBuffer buffer) {
    PeBlock k(1438, 8);
    if (QX_Status e = k.open(context)) return e;
    // Only mode 2 needs a buffer. With any other mode a null buffer is allowed, and remote_id
    // sends 0 in word 6. Words 3 to 5 are never set.
    if (mode == 2 && !buffer) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = object;
    k.w[2] = mode;
    k.w[6] = remote_id(buffer);
    return k.call();
}

QX_Status QX_PE_SetDisplayBuffer1440(QX_PE_Context context, uint32_t object, uint32_t mode,
                                     QX_PE_DataBuffer buffer) {
    PeBlock k(1440, 8);
    if (QX_Status e = k.open(context)) return e;
    // Works like 1438, except that mode 1 is the one that needs a buffer.
    if (mode == 1 && !buffer) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = object;
    k.w[2] = mode;
    k.w[6] = remote_id(buffer);
    return k.call();
}

QX_Status QX_PE_GetDisplayParam1439(QX_PE_Context context, uint32_t object, uint32_t* p2, uint32_t* p3,
                                    uint32_t* p4, uint32_t* p5) {
    PeBlock k(1439, 8);
    if (QX_Status e = k.open(context)) return e;
    // All four outputs are required, although three of them may not be written.
    if (!p2 || !p3 || !p4 || !p5) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = object;
    if (QX_Status r = k.call()) return r;
    *p2 = k.w[2];
    // p3 to p5 are written only when word 2 of the answer is 2, and not in word order: p3 comes
    // from word 5, p4 from word 3 and p5 from word 4. For any other value of word 2 those three
    // keep the caller's values.
    if (k.w[2] == 2) {
        *p3 = k.w[5];
        *p4 = k.w[3];
        *p5 = k.w[4];
    }
    return QX_OK;
}

// Subs 1 to 8 differ only in the sub-command number, and a always goes in the first payload word.
QX_Status QX_PE_DisplayCall1476Sub1(QX_PE_Context c, uint32_t o, uint32_t a) {
    return sub_call(c, o, 1, a, 0, 0, 0);
}
QX_Status QX_PE_DisplayCall1476Sub2(QX_PE_Context c, uint32_t o, uint32_t a) {
    return sub_call(c, o, 2, a, 0, 0, 0);
}
QX_Status QX_PE_DisplayCall1476Sub3(QX_PE_Context c, uint32_t o, uint32_t a) {
    return sub_call(c, o, 3, a, 0, 0, 0);
}
QX_Status QX_PE_DisplayCall1476Sub4(QX_PE_Context c, uint32_t o, uint32_t a) {
    return sub_call(c, o, 4, a, 0, 0, 0);
}
QX_Status QX_PE_DisplayCall1476Sub5(QX_PE_Context c, uint32_t o, uint32_t a) {
    return sub_call(c, o, 5, a, 0, 0, 0);
}
QX_Status QX_PE_DisplayCall1476Sub6(QX_PE_Context c, uint32_t o, uint32_t a) {
    return sub_call(c, o, 6, a, 0, 0, 0);
}
QX_Status QX_PE_DisplayCall1476Sub7(QX_PE_Context c, uint32_t o, uint32_t a) {
    return sub_call(c, o, 7, a, 0, 0, 0);
}
QX_Status QX_PE_DisplayCall1476Sub8(QX_PE_Context c, uint32_t o, uint32_t a) {
    return sub_call(c, o, 8, a, 0, 0, 0);
}
// Sub 9 leaves the first payload word 0 and sends a, b and d in the three words after it.
QX_Status QX_PE_DisplayCall1476Sub9(QX_PE_Context c, uint32_t o, uint32_t a, uint32_t b, uint32_t d) {
    return sub_call(c, o, 9, 0, a, b, d);
}
// Sub 10 puts a in the second payload word and sends 0 in the other three.
QX_Status QX_PE_DisplayCall1476Sub10(QX_PE_Context c, uint32_t o, uint32_t a) {
    return sub_call(c, o, 10, 0, a, 0, 0);
}

// --- the further members -------------------------------------------------------------

QX_Status QX_PE_EnablePlane(QX_PE_Context context, uint32_t plane, uint8_t on) {
    // The plane goes in word 1 and the on byte in byte 0 of word 2.
    PeBlock k(1288, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = plane;
    k.set_byte(2, 0, on);
    return k.call();
}

// A byte argument goes in byte 0 of word 2, after the object in word 1.
QX_Status QX_PE_SetDisplayParam1289(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1289, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

// a2 and a3 share word 2 as halves 0 and 1.
QX_Status QX_PE_SetDisplayParam1292(QX_PE_Context context, uint32_t object, uint16_t a2, uint16_t a3) {
    PeBlock k(1292, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_half(2, 0, a2);
    k.set_half(2, 1, a3);
    return k.call();
}

// There is no object here, so a1 is the only payload, in byte 0 of word 1.
QX_Status QX_PE_DisplayCall1293(QX_PE_Context context, uint8_t a1) {
    PeBlock k(1293, 3);
    if (QX_Status e = k.open(context)) return e;
    k.set_byte(1, 0, a1);
    return k.call();
}

// Both bytes share word 2: a2 is byte 0 and a3 is byte 1.
QX_Status QX_PE_SetDisplayParam1294(QX_PE_Context context, uint32_t object, uint8_t a2, uint8_t a3) {
    PeBlock k(1294, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    k.set_byte(2, 1, a3);
    return k.call();
}

// For every send in this file the size is two more than the list length: 3 for one word, 4 for
// two, 5 for three, 6 for four and 8 for six. The exceptions are 1429 and 1430, which send one
// word with size 4.
QX_Status QX_PE_SetDisplayParam1296(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3) {
    return PeBlock::send(context, 1296, 5, {object, a2, a3});
}

QX_Status QX_PE_SetDisplayParam1299(QX_PE_Context context, uint32_t object, uint32_t a2) {
    return PeBlock::send(context, 1299, 4, {object, a2});
}

QX_Status QX_PE_SetDisplayParam1300(QX_PE_Context context, uint32_t object, uint32_t a2) {
    return PeBlock::send(context, 1300, 4, {object, a2});
}

// Same byte-in-word-2 layout as 1289. The sets 1307 to 1312, 1318, 1320 to 1322, 1376 and 1411 to
// 1414 follow it as well.
QX_Status QX_PE_SetDisplayParam1302(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1302, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

// a2 to a4 fill words 2 to 4, and the byte a5 goes in byte 0 of word 5.
QX_Status QX_PE_SetDisplayParam1303(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3,
                                    uint32_t a4, uint8_t a5) {
    PeBlock k(1303, 7);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.w[2] = a2;
    k.w[3] = a3;
    k.w[4] = a4;
    k.set_byte(5, 0, a5);
    return k.call();
}

QX_Status QX_PE_DisplayCall1306(QX_PE_Context context, uint32_t object) {
    return PeBlock::send(context, 1306, 3, {object});
}

QX_Status QX_PE_SetDisplayParam1307(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1307, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1308(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1308, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1309(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1309, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1310(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1310, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1311(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1311, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1312(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1312, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1313(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3) {
    return PeBlock::send(context, 1313, 5, {object, a2, a3});
}

// The byte a2 goes in word 2 and the full word a3 in word 3.
QX_Status QX_PE_SetDisplayParam1314(QX_PE_Context context, uint32_t object, uint8_t a2, uint32_t a3) {
    PeBlock k(1314, 5);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    k.w[3] = a3;
    return k.call();
}

// The words are packed in the reverse of the parameter order: the byte a2 goes in word 1 and a1 in
// word 2.
QX_Status QX_PE_SetDisplayParam1315(QX_PE_Context context, uint32_t a1, uint8_t a2) {
    PeBlock k(1315, 4);
    if (QX_Status e = k.open(context)) return e;
    k.set_byte(1, 0, a2);
    k.w[2] = a1;
    return k.call();
}

// The list is {a2, a1}, so a2 comes first in the block.
QX_Status QX_PE_SetDisplayParam1316(QX_PE_Context context, uint32_t a1, uint32_t a2) {
    return PeBlock::send(context, 1316, 4, {a2, a1});
}

QX_Status QX_PE_SetDisplayParam1318(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1318, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

// Packs in the same swapped order as 1316.
QX_Status QX_PE_SetDisplayParam1319(QX_PE_Context context, uint32_t a1, uint32_t a2) {
    return PeBlock::send(context, 1319, 4, {a2, a1});
}

QX_Status QX_PE_SetDisplayParam1320(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1320, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1321(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1321, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1322(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1322, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1323(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3) {
    return PeBlock::send(context, 1323, 5, {object, a2, a3});
}

QX_Status QX_PE_SetDisplayParam1324(QX_PE_Context context, uint32_t object, uint32_t a2) {
    return PeBlock::send(context, 1324, 4, {object, a2});
}

// a3 is listed before a2.
QX_Status QX_PE_SetDisplayParam1325(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3) {
    return PeBlock::send(context, 1325, 5, {object, a3, a2});
}

// No object; a1 is the only payload.
QX_Status QX_PE_DisplayCall1326(QX_PE_Context context, uint8_t a1) {
    PeBlock k(1326, 3);
    if (QX_Status e = k.open(context)) return e;
    k.set_byte(1, 0, a1);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1327(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3) {
    return PeBlock::send(context, 1327, 5, {object, a2, a3});
}

QX_Status QX_PE_SetDisplayParam1328(QX_PE_Context context, uint32_t object, uint32_t a2) {
    return PeBlock::send(context, 1328, 4, {object, a2});
}

QX_Status QX_PE_SetDisplayParam1329(QX_PE_Context context, uint32_t object, uint32_t a2) {
    return PeBlock::send(context, 1329, 4, {object, a2});
}

QX_Status QX_PE_SetDisplayParam1330(QX_PE_Context context, uint32_t object, uint32_t a2) {
    return PeBlock::send(context, 1330, 4, {object, a2});
}

QX_Status QX_PE_SetDisplayParam1331(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3) {
    return PeBlock::send(context, 1331, 5, {object, a2, a3});
}

QX_Status QX_PE_SetDisplayParam1332(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3) {
    return PeBlock::send(context, 1332, 5, {object, a2, a3});
}

QX_Status QX_PE_SetDisplayParam1333(QX_PE_Context context, uint32_t object, uint8_t a2, uint32_t a3) {
    PeBlock k(1333, 5);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    k.w[3] = a3;
    return k.call();
}

// a2 goes in byte 0 of word 2, and the answer is read from word 3. p3 is required and stays
// untouched when the call fails.
QX_Status QX_PE_QueryDisplay1334(QX_PE_Context context, uint32_t object, uint8_t a2, uint32_t* p3) {
    PeBlock k(1334, 5);
    if (QX_Status e = k.open(context)) return e;
    if (!(p3)) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    if (QX_Status r = k.call()) return r;
    *p3 = k.w[3];
    return QX_OK;
}

QX_Status QX_PE_SetDisplayParam1335(QX_PE_Context context, uint32_t object, uint32_t a2) {
    return PeBlock::send(context, 1335, 4, {object, a2});
}

QX_Status QX_PE_SetDisplayParam1336(QX_PE_Context context, uint32_t object, uint32_t a2) {
    return PeBlock::send(context, 1336, 4, {object, a2});
}

// a2 goes in word 3 and word 2 is left unset.
QX_Status QX_PE_SetDisplayParam1337(QX_PE_Context context, uint32_t object, uint32_t a2) {
    PeBlock k(1337, 5);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.w[3] = a2;
    return k.call();
}

// The test p2 && p3 makes both outputs required at once; the answer's words 2 and 3 fill them.
QX_Status QX_PE_GetDisplayParam1338(QX_PE_Context context, uint32_t object, uint32_t* p2, uint32_t* p3) {
    return pe::call_reading(1338, 5, context, object, p2 && p3, [&](const PeBlock& k) {
        *p2 = k.w[2];
        *p3 = k.w[3];
    });
}

QX_Status QX_PE_GetDisplayParam1339(QX_PE_Context context, uint32_t object, uint8_t* p2) {
    return pe::call_reading(1339, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

QX_Status QX_PE_GetDisplayParam1340(QX_PE_Context context, uint32_t object, uint8_t* p2) {
    return pe::call_reading(1340, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

// Only byte 0 of word 2 is read, so *p2 ends up in 0 to 255 even though it is a 32-bit output.
QX_Status QX_PE_GetDisplayParam1341(QX_PE_Context context, uint32_t object, uint32_t* p2) {
    return pe::call_reading(1341, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

// In every fetch call here, the last argument is one more than the list length: 1 for an empty
// list, 2 for {object} and 3 for two words. The size is three more than the list length, except
// for 1361, which sends one word with size 5.
QX_Status QX_PE_GetDisplayParam1342(QX_PE_Context context, uint32_t object, uint32_t* p2) {
    return PeBlock::fetch(context, 1342, 4, {object}, p2, 2);
}

QX_Status QX_PE_GetDisplayParam1347(QX_PE_Context context, uint32_t object, uint32_t* p2) {
    return PeBlock::fetch(context, 1347, 4, {object}, p2, 2);
}

// No object is needed, so 0 is passed as the object, and the answer byte is byte 0 of word 1.
QX_Status QX_PE_GetDisplayParam1348(QX_PE_Context context, uint8_t* p1) {
    return pe::call_reading(1348, 3, context, 0, p1, [&](const PeBlock& k) { *p1 = k.byte(1, 0); });
}

// a2 goes in word 3 and the answer comes back in word 2, the opposite of 1334's word positions.
QX_Status QX_PE_QueryDisplay1349(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t* p3) {
    PeBlock k(1349, 5);
    if (QX_Status e = k.open(context)) return e;
    if (!(p3)) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = object;
    k.w[3] = a2;
    if (QX_Status r = k.call()) return r;
    *p3 = k.w[2];
    return QX_OK;
}

QX_Status QX_PE_GetDisplayParam1350(QX_PE_Context context, uint8_t* p1) {
    return pe::call_reading(1350, 3, context, 0, p1, [&](const PeBlock& k) { *p1 = k.byte(1, 0); });
}

QX_Status QX_PE_GetDisplayParam1351(QX_PE_Context context, uint32_t object, uint32_t* p2, uint32_t* p3) {
    return pe::call_reading(1351, 5, context, object, p2 && p3, [&](const PeBlock& k) {
        *p2 = k.w[2];
        *p3 = k.w[3];
    });
}

QX_Status QX_PE_GetDisplayParam1352(QX_PE_Context context, uint32_t object, uint32_t* p2) {
    return PeBlock::fetch(context, 1352, 4, {object}, p2, 2);
}

QX_Status QX_PE_GetDisplayParam1353(QX_PE_Context context, uint32_t object, uint32_t* p2) {
    return PeBlock::fetch(context, 1353, 4, {object}, p2, 2);
}

QX_Status QX_PE_QueryDisplay1354(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t* p3) {
    return PeBlock::fetch(context, 1354, 5, {object, a2}, p3, 3);
}

QX_Status QX_PE_QueryDisplay1355(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t* p3) {
    return PeBlock::fetch(context, 1355, 5, {object, a2}, p3, 3);
}

// Both bytes come from word 2: p2 from byte 0 and p3 from byte 1.
QX_Status QX_PE_GetDisplayParam1357(QX_PE_Context context, uint32_t object, uint8_t* p2, uint8_t* p3) {
    return pe::call_reading(1357, 4, context, object, p2 && p3, [&](const PeBlock& k) {
        *p2 = k.byte(2, 0);
        *p3 = k.byte(2, 1);
    });
}

QX_Status QX_PE_GetDisplayParam1359(QX_PE_Context context, uint32_t object, uint32_t* p2, uint32_t* p3) {
    return pe::call_reading(1359, 5, context, object, p2 && p3, [&](const PeBlock& k) {
        *p2 = k.w[2];
        *p3 = k.w[3];
    });
}

QX_Status QX_PE_GetDisplayParam1360(QX_PE_Context context, uint32_t object, uint32_t* p2) {
    return PeBlock::fetch(context, 1360, 4, {object}, p2, 2);
}

QX_Status QX_PE_GetDisplayParam1361(QX_PE_Context context, uint32_t object, uint32_t* p2) {
    return PeBlock::fetch(context, 1361, 5, {object}, p2, 2);
}

QX_Status QX_PE_GetDisplayParam1367(QX_PE_Context context, uint32_t object, uint32_t* p2) {
    return PeBlock::fetch(context, 1367, 4, {object}, p2, 2);
}

QX_Status QX_PE_DisplayCall1368(QX_PE_Context context, uint32_t object) {
    return PeBlock::send(context, 1368, 3, {object});
}

QX_Status QX_PE_SetDisplayParam1369(QX_PE_Context context, uint32_t object, uint32_t a2) {
    return PeBlock::send(context, 1369, 4, {object, a2});
}

QX_Status QX_PE_SetDisplayParam1376(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1376, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

// A null output gives QX_ERR_POINTER here, not QX_ERR_BAD_ARGUMENT.
QX_Status QX_PE_GetDisplayParam1392(QX_PE_Context context, uint32_t object, uint8_t* p2) {
    PeBlock k(1392, 4);
    if (QX_Status e = k.open(context)) return e;
    if (!(p2)) return QX_ERR_POINTER;
    k.w[1] = object;
    if (QX_Status r = k.call()) return r;
    *p2 = k.byte(2, 0);
    return QX_OK;
}

// One check covers both outputs and gives QX_ERR_POINTER. p2 comes from byte 0 of word 2 and p3
// from word 3.
QX_Status QX_PE_GetDisplayParam1393(QX_PE_Context context, uint32_t object, uint8_t* p2, uint32_t* p3) {
    PeBlock k(1393, 5);
    if (QX_Status e = k.open(context)) return e;
    if (!(p2 && p3)) return QX_ERR_POINTER;
    k.w[1] = object;
    if (QX_Status r = k.call()) return r;
    *p2 = k.byte(2, 0);
    *p3 = k.w[3];
    return QX_OK;
}

// 1394 to 1399, 1408, 1433, 1434 and 1436 all read byte 0 of word 2 into a byte output.
QX_Status QX_PE_GetDisplayParam1394(QX_PE_Context context, uint32_t object, uint8_t* p2) {
    return pe::call_reading(1394, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

QX_Status QX_PE_GetDisplayParam1395(QX_PE_Context context, uint32_t object, uint8_t* p2) {
    return pe::call_reading(1395, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

QX_Status QX_PE_GetDisplayParam1396(QX_PE_Context context, uint32_t object, uint8_t* p2) {
    return pe::call_reading(1396, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

QX_Status QX_PE_GetDisplayParam1397(QX_PE_Context context, uint32_t object, uint8_t* p2) {
    return pe::call_reading(1397, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

QX_Status QX_PE_GetDisplayParam1398(QX_PE_Context context, uint32_t object, uint8_t* p2) {
    return pe::call_reading(1398, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

QX_Status QX_PE_GetDisplayParam1399(QX_PE_Context context, uint32_t object, uint8_t* p2) {
    return pe::call_reading(1399, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

QX_Status QX_PE_GetDisplayParam1400(QX_PE_Context context, uint32_t object, uint32_t* p2) {
    return PeBlock::fetch(context, 1400, 4, {object}, p2, 2);
}

QX_Status QX_PE_GetDisplayParam1401(QX_PE_Context context, uint32_t object, uint32_t* p2) {
    return PeBlock::fetch(context, 1401, 4, {object}, p2, 2);
}

QX_Status QX_PE_GetDisplayParam1408(QX_PE_Context context, uint32_t object, uint8_t* p2) {
    return pe::call_reading(1408, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

// a1 goes in word 2 and the answer comes back in word 1, which is not set before the call.
QX_Status QX_PE_GetDisplayParam1409(QX_PE_Context context, uint32_t a1, uint32_t* p2) {
    PeBlock k(1409, 4);
    if (QX_Status e = k.open(context)) return e;
    if (!(p2)) return QX_ERR_BAD_ARGUMENT;
    k.w[2] = a1;
    if (QX_Status r = k.call()) return r;
    *p2 = k.w[1];
    return QX_OK;
}

// Same layout and checks as 1409.
QX_Status QX_PE_GetDisplayParam1410(QX_PE_Context context, uint32_t a1, uint32_t* p2) {
    PeBlock k(1410, 4);
    if (QX_Status e = k.open(context)) return e;
    if (!(p2)) return QX_ERR_BAD_ARGUMENT;
    k.w[2] = a1;
    if (QX_Status r = k.call()) return r;
    *p2 = k.w[1];
    return QX_OK;
}

QX_Status QX_PE_SetDisplayParam1411(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1411, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1412(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1412, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1413(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1413, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1414(QX_PE_Context context, uint32_t object, uint8_t a2) {
    PeBlock k(1414, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    return k.call();
}

// The same two-byte layout as 1294 serves 1415 and 1416.
QX_Status QX_PE_SetDisplayParam1415(QX_PE_Context context, uint32_t object, uint8_t a2, uint8_t a3) {
    PeBlock k(1415, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    k.set_byte(2, 1, a3);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1416(QX_PE_Context context, uint32_t object, uint8_t a2, uint8_t a3) {
    PeBlock k(1416, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    k.set_byte(2, 1, a3);
    return k.call();
}

QX_Status QX_PE_DisplayCall1417(QX_PE_Context context, uint8_t a1) {
    PeBlock k(1417, 3);
    if (QX_Status e = k.open(context)) return e;
    // a1 may be 0 to 8, one more than the 0-to-7 limit used by 1419, 1420, 1421 and 1431.
    if (!(a1 <= 8)) return QX_ERR_BAD_ARGUMENT;
    k.set_byte(1, 0, a1);
    return k.call();
}

QX_Status QX_PE_DisplayCall1418(QX_PE_Context context, uint8_t a1) {
    PeBlock k(1418, 3);
    if (QX_Status e = k.open(context)) return e;
    k.set_byte(1, 0, a1);
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1419(QX_PE_Context context, uint8_t a1, uint32_t a2) {
    PeBlock k(1419, 4);
    if (QX_Status e = k.open(context)) return e;
    // An a1 outside 0 to 7 is rejected before anything is sent.
    if (!(a1 <= 7)) return QX_ERR_BAD_ARGUMENT;
    k.set_byte(1, 0, a1);
    k.w[2] = a2;
    return k.call();
}

QX_Status QX_PE_GetDisplayParam1420(QX_PE_Context context, uint8_t a1, uint32_t* p2) {
    PeBlock k(1420, 4);
    if (QX_Status e = k.open(context)) return e;
    // A single check covers both the null output and the range, and either failure gives
    // QX_ERR_BAD_ARGUMENT.
    if (!(p2 && a1 <= 7)) return QX_ERR_BAD_ARGUMENT;
    k.set_byte(1, 0, a1);
    if (QX_Status r = k.call()) return r;
    *p2 = k.w[2];
    return QX_OK;
}

// Like 1341, only a byte is read into a 32-bit output.
QX_Status QX_PE_GetDisplayParam1422(QX_PE_Context context, uint32_t object, uint32_t* p2) {
    return pe::call_reading(1422, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

// Uses the same reversed layout as 1315.
QX_Status QX_PE_SetDisplayParam1424(QX_PE_Context context, uint32_t a1, uint8_t a2) {
    PeBlock k(1424, 4);
    if (QX_Status e = k.open(context)) return e;
    k.set_byte(1, 0, a2);
    k.w[2] = a1;
    return k.call();
}

QX_Status QX_PE_GetDisplayParam1425(QX_PE_Context context, uint32_t object, uint32_t* p2) {
    return PeBlock::fetch(context, 1425, 4, {object}, p2, 2);
}

QX_Status QX_PE_GetDisplayParam1426(QX_PE_Context context, uint32_t* p1) {
    return PeBlock::fetch(context, 1426, 3, {}, p1, 1);
}

// No object is needed; the two outputs come from words 1 and 2.
QX_Status QX_PE_GetDisplayParam1427(QX_PE_Context context, uint32_t* p1, uint32_t* p2) {
    return pe::call_reading(1427, 4, context, 0, p1 && p2, [&](const PeBlock& k) {
        *p1 = k.w[1];
        *p2 = k.w[2];
    });
}

// a1 goes in word 2 and the answer is byte 0 of word 1. This is 1409's layout narrowed to one
// byte.
QX_Status QX_PE_GetDisplayParam1428(QX_PE_Context context, uint32_t a1, uint8_t* p2) {
    PeBlock k(1428, 4);
    if (QX_Status e = k.open(context)) return e;
    if (!(p2)) return QX_ERR_BAD_ARGUMENT;
    k.w[2] = a1;
    if (QX_Status r = k.call()) return r;
    *p2 = k.byte(1, 0);
    return QX_OK;
}

// The byte argument is widened into a list word. Unlike the other single-word sends, this uses
// size 4.
QX_Status QX_PE_DisplayCall1429(QX_PE_Context context, uint8_t a1) {
    return PeBlock::send(context, 1429, 4, {a1});
}

QX_Status QX_PE_DisplayCall1430(QX_PE_Context context, uint8_t a1) {
    return PeBlock::send(context, 1430, 4, {a1});
}

// Same checks and layout as 1420.
QX_Status QX_PE_GetDisplayParam1431(QX_PE_Context context, uint8_t a1, uint32_t* p2) {
    PeBlock k(1431, 4);
    if (QX_Status e = k.open(context)) return e;
    if (!(p2 && a1 <= 7)) return QX_ERR_BAD_ARGUMENT;
    k.set_byte(1, 0, a1);
    if (QX_Status r = k.call()) return r;
    *p2 = k.w[2];
    return QX_OK;
}

QX_Status QX_PE_GetDisplayParam1432(QX_PE_Context context, uint8_t* p1) {
    return pe::call_reading(1432, 4, context, 0, p1, [&](const PeBlock& k) { *p1 = k.byte(1, 0); });
}

QX_Status QX_PE_GetDisplayParam1433(QX_PE_Context context, uint32_t object, uint8_t* p2) {
    return pe::call_reading(1433, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

QX_Status QX_PE_GetDisplayParam1434(QX_PE_Context context, uint32_t object, uint8_t* p2) {
    return pe::call_reading(1434, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

// a2 goes in byte 0 of word 2 and the answer is byte 1 of that same word.
QX_Status QX_PE_QueryDisplay1435(QX_PE_Context context, uint32_t object, uint8_t a2, uint8_t* p3) {
    PeBlock k(1435, 4);
    if (QX_Status e = k.open(context)) return e;
    if (!(p3)) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = object;
    k.set_byte(2, 0, a2);
    if (QX_Status r = k.call()) return r;
    *p3 = k.byte(2, 1);
    return QX_OK;
}

QX_Status QX_PE_GetDisplayParam1436(QX_PE_Context context, uint32_t object, uint8_t* p2) {
    return pe::call_reading(1436, 4, context, object, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

// It reads byte 0 of word 1 like 1348 and 1350, but with size 4 instead of 3.
QX_Status QX_PE_GetDisplayParam1437(QX_PE_Context context, uint8_t* p1) {
    return pe::call_reading(1437, 4, context, 0, p1, [&](const PeBlock& k) { *p1 = k.byte(1, 0); });
}

QX_Status QX_PE_SetDisplayParam1441(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3,
                                    uint32_t a4) {
    return PeBlock::send(context, 1441, 6, {object, a2, a3, a4});
}

// a3 goes in word 4, and word 3 is left unset.
QX_Status QX_PE_SetDisplayParam1442(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3) {
    PeBlock k(1442, 8);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = object;
    k.w[2] = a2;
    k.w[4] = a3;
    return k.call();
}

QX_Status QX_PE_SetDisplayParam1472(QX_PE_Context context, uint32_t object, uint32_t a2) {
    return PeBlock::send(context, 1472, 4, {object, a2});
}

QX_Status QX_PE_GetDisplayParam1473(QX_PE_Context context, uint32_t object, uint32_t* p2) {
    return PeBlock::fetch(context, 1473, 4, {object}, p2, 2);
}

QX_Status QX_PE_DisplayCall1474(QX_PE_Context context, uint32_t object) {
    return PeBlock::send(context, 1474, 3, {object});
}

QX_Status QX_PE_GetDisplayParam1475(QX_PE_Context context, uint32_t* p1) {
    return PeBlock::fetch(context, 1475, 3, {}, p1, 1);
}

QX_Status QX_PE_SetDisplayParam1477(QX_PE_Context context, uint32_t a1) {
    PeBlock k(1477, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[2] = a1;  // word 1 is not set
    return k.call();
}
