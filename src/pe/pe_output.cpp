// Video and audio outputs: one remote call each, but the sink information,
// which is read in chunks.
#include "pe/pe_output.h"

#include <algorithm>

#include "pe/pe_block.h"

using pe::PeBlock;

namespace {

// Shared by both format setters: the format code, the variant and a has-block flag go in bytes 0,
// 1 and 2 of word 2. The 52-byte block, when given, starts at byte 12 (word 3). Without a block
// the flag is 0 and nothing from byte 12 on is written.
QX_Status set_format(QX_PE_Context context, uint32_t output, uint8_t format, uint8_t variant,
                     const void* block52) {
    PeBlock k(QX_PE_RPC_OUTPUT_SET_FORMAT, 17);
    // open checks the context before any field is written; a non-zero status is returned as it
    // stands and no call is made.
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = output;
    k.set_byte(2, 0, format);
    k.set_byte(2, 1, variant);
    k.set_byte(2, 2, block52 ? 1 : 0);
    if (block52) k.put_bytes(12, block52, QX_PE_OUTPUT_FORMAT_BLOCK);
    return k.call();
}

// Tells the engine that this sink-information read is over.
QX_Status end_sink_read() {
    // Carries no context and no output: the read is closed by sending the end offset 0xFFFF in
    // half 0 of word 24, the same field a read request uses for its offset.
    PeBlock k(QX_PE_RPC_OUTPUT_SINK_INFO_READ, 26);
    k.set_half(24, 0, QX_PE_SINK_END);
    return k.call();
}

}  // namespace

QX_Status QX_PE_SetOutputFormat(QX_PE_Context context, uint32_t output, uint8_t format, const void* block52) {
    // Keeps variant 2 fixed; callers that need another variant use QX_PE_SetOutputFormatEx.
    return set_format(context, output, format, 2, block52);
}

QX_Status QX_PE_SetOutputFormatEx(QX_PE_Context context, uint32_t output, uint8_t format, uint8_t variant,
                                  const void* block52) {
    return set_format(context, output, format, variant, block52);
}

QX_Status QX_PE_GetOutputFormat(QX_PE_Context context, uint32_t output, uint8_t* format, void* block52) {
    // format is the pointer that gets checked, so a missing format is refused while block52 stays
    // optional. The lambda copies byte 0 of word 2 and, if asked, 52 bytes from byte 12, the same
    // layout set_format writes.
    return pe::call_reading(QX_PE_RPC_OUTPUT_GET_FORMAT, 17, context, output, format, [&](const PeBlock& k) {
        *format = k.byte(2, 0);
        if (block52) k.get_bytes(12, block52, QX_PE_OUTPUT_FORMAT_BLOCK);
    });
}

QX_Status QX_PE_GetSinkInfo(QX_PE_Context context, uint32_t output, void* buffer, uint32_t capacity) {
    // Context and buffer are checked before the open call; capacity is not, so a capacity of 0
    // still runs the read.
    if (!PE_ContextValid(context)) return QX_ERR_HANDLE;
    if (!buffer) return QX_ERR_BAD_ARGUMENT;
    PeBlock open(QX_PE_RPC_OUTPUT_SINK_INFO_OPEN, 3);
    open.open(context);
    open.w[1] = output;
    // A failed open returns its status at once, without sending the end marker.
    if (QX_Status r = open.call()) return r;

    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t received = 0;
    // Each pass asks for the chunk at byte offset received and copies what fits. With capacity 200
    // and full 96-byte chunks, pass 1 copies 96 and pass 2 copies 96 (received 192). Pass 3 can
    // take only 8 of 96, so the read ends with QX_ERR_FULL and 200 bytes in the buffer.
    for (;;) {
        // The offset is 16 bits and 0xFFFF ends the read: a description that
        // long is cut there.
        if (received >= QX_PE_SINK_END) {
            end_sink_read();
            return QX_ERR_FULL;
        }
        PeBlock k(QX_PE_RPC_OUTPUT_SINK_INFO_READ, 26);
        // The guard above keeps received below 0xFFFF, so the cast keeps the whole offset and a
        // request never carries the end marker.
        k.set_half(24, 0, static_cast<uint16_t>(received));
        // A failed chunk call returns its status without sending the end marker; bytes copied so
        // far stay in the buffer.
        if (QX_Status r = k.call()) return r;
        // A chunk never brings more than its 96-byte data area, whatever its
        // length field claims.
        const uint32_t length = std::min<uint32_t>(k.half(24, 0), QX_PE_SINK_CHUNK);
        // received never exceeds capacity because n is at most capacity - received, so this
        // subtraction cannot wrap; with capacity 0, n is 0.
        const uint32_t n = std::min(length, capacity - received);
        k.get_bytes(0, out + received, n);
        received += n;
        // A short copy means the chunk did not fit, so the read is closed before QX_ERR_FULL is
        // returned. A chunk of length 0 never takes this path, so capacity 0 with an empty
        // description succeeds.
        if (n < length) {
            end_sink_read();
            return QX_ERR_FULL;
        }
        // A chunk shorter than 96 bytes is the last. After a full one the loop asks again, so a
        // description whose size is a multiple of 96 ends only on a further shorter, possibly
        // empty, chunk.
        if (length < QX_PE_SINK_CHUNK) break;
    }
    // The end marker's status becomes the result of a complete read.
    return end_sink_read();
}

QX_Status QX_PE_SetOutputData1539(QX_PE_Context context, uint32_t output, const uint8_t bytes5[5]) {
    PeBlock k(1539, 5);
    // open runs before the pointer check, so a bad context reports QX_ERR_HANDLE even when bytes5
    // is also missing.
    if (QX_Status e = k.open(context)) return e;
    if (!bytes5) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = output;
    // The five bytes fill word 2 and byte 0 of word 3.
    k.put_bytes(8, bytes5, 5);
    return k.call();
}

QX_Status QX_PE_GetOutputData1553(QX_PE_Context context, uint32_t output, uint8_t out5[5]) {
    // Reads the same five bytes back from byte 8 of the reply.
    return pe::call_reading(1553, 5, context, output, out5,
                            [&](const PeBlock& k) { k.get_bytes(8, out5, 5); });
}

QX_Status QX_PE_SetOutputData1561(QX_PE_Context context, uint32_t output, const uint8_t bytes7[7]) {
    PeBlock k(1561, 5);
    if (QX_Status e = k.open(context)) return e;
    if (!bytes7) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = output;
    // Seven bytes from byte 8 fill word 2 and bytes 0 to 2 of word 3.
    k.put_bytes(8, bytes7, 7);
    return k.call();
}

QX_Status QX_PE_SetOutputData1562(QX_PE_Context context, uint32_t output, const uint16_t* entries,
                                  uint32_t count) {
    PeBlock k(1562, 24);
    if (QX_Status e = k.open(context)) return e;
    // At most 40 entries: two bytes each from byte 8 reach byte 87, the end of word 21, which
    // leaves word 22 for the count. A count of 0 passes, but entries must still be non-null.
    if (!entries || count > 40) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = output;
    // Each entry is stored low byte first at byte 8 + 2i. For i = 1 the bytes land at 10 and 11,
    // which the division and remainder turn into bytes 2 and 3 of word 2.
    for (uint32_t i = 0; i < count; ++i) {
        k.set_byte((8 + 2 * i) / 4, (8 + 2 * i) % 4, static_cast<uint8_t>(entries[i]));
        k.set_byte((9 + 2 * i) / 4, (9 + 2 * i) % 4, static_cast<uint8_t>(entries[i] >> 8));
    }
    k.w[22] = count;
    return k.call();
}

QX_Status QX_PE_SetOutputData1568(QX_PE_Context context, uint32_t output, uint32_t a2, const void* bytes44,
                                  uint8_t a4) {
    PeBlock k(1568, 16);
    if (QX_Status e = k.open(context)) return e;
    if (!bytes44) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = output;
    k.w[2] = a2;
    // The 44 bytes run from byte 12 to byte 55 (words 3 to 13), so a4 in byte 0 of word 14 sits
    // right after them.
    k.put_bytes(12, bytes44, 44);
    k.set_byte(14, 0, a4);
    return k.call();
}

QX_Status QX_PE_SetOutputData1590(QX_PE_Context context, uint32_t output, const void* bytes32) {
    PeBlock k(1590, 11);
    if (QX_Status e = k.open(context)) return e;
    if (!bytes32) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = output;
    // The 32 bytes fill words 2 to 9.
    k.put_bytes(8, bytes32, 32);
    return k.call();
}

QX_Status QX_PE_SetOutputParam1545(QX_PE_Context context, uint32_t output, uint32_t a2, uint32_t a3,
                                   const void* record28) {
    PeBlock k(1545, 12);
    // record28 is optional, so only the context is checked before the words are set.
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = output;
    k.w[2] = a3;
    k.w[3] = a2;
    if (record28) k.put_bytes(16, record28, 28);  // else words 4 to 10 stay 0
    return k.call();
}

QX_Status QX_PE_GetOutputParam1556(QX_PE_Context context, uint32_t output, void* out28) {
    // Reads back 28 bytes from byte 16, the region QX_PE_SetOutputParam1545 fills from record28.
    return pe::call_reading(1556, 12, context, output, out28,
                            [&](const PeBlock& k) { k.get_bytes(16, out28, 28); });
}

QX_Status QX_PE_SetOutputParam1565(QX_PE_Context context, uint32_t output, const uint8_t* p2, uint32_t a3,
                                   uint32_t a4) {
    PeBlock k(1565, 6);
    if (QX_Status e = k.open(context)) return e;
    if (!p2) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = output;
    // Only one byte is read through p2, and the other bytes of word 2 are not written.
    k.set_byte(2, 0, *p2);
    k.w[3] = a3;
    k.w[4] = a4;
    return k.call();
}

QX_Status QX_PE_QueryOutput1567(QX_PE_Context context, uint32_t output, QX_PE_DataBuffer buffer, uint32_t a3,
                                uint32_t* p4, uint32_t* p5) {
    PeBlock k(1567, 7);
    if (QX_Status e = k.open(context)) return e;
    // A remote id of 0 is refused, as is a missing reply pointer; these checks come after open, so
    // a bad context is reported first.
    if (!buffer || buffer->remoteId == 0 || !p4 || !p5) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = output;
    k.w[2] = buffer->remoteId;
    k.w[3] = a3;
    // p4 and p5 are written only after a successful call; on any failure they keep their old
    // values.
    if (QX_Status r = k.call()) return r;
    *p4 = k.w[4];
    *p5 = k.w[5];
    return QX_OK;
}

QX_Status QX_PE_OutputCall1575(QX_PE_Context context, uint32_t output, uint32_t a2) {
    // As with every send in this file, the list fills words from word 1 on, after the handle.
    return PeBlock::send(context, 1575, 4, {output, a2});
}

QX_Status QX_PE_GetOutputParam1604(QX_PE_Context context, uint32_t* p1) {
    // fetch's last argument picks the reply word copied out; every fetch in this file uses word 2.
    return PeBlock::fetch(context, 1604, 4, {}, p1, 2);
}

// --- the further members -------------------------------------------------------------

QX_Status QX_PE_SetOutputParam1538(QX_PE_Context context, uint32_t output, uint8_t a2) {
    PeBlock k(1538, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = output;
    // The byte goes in byte 0 of word 2, as in QX_PE_SetOutputParam1540 below.
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetOutputParam1540(QX_PE_Context context, uint32_t output, uint8_t a2) {
    PeBlock k(1540, 4);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = output;
    k.set_byte(2, 0, a2);
    return k.call();
}

QX_Status QX_PE_SetOutputParam1541(QX_PE_Context context, uint32_t output, uint32_t a2) {
    return PeBlock::send(context, 1541, 4, {output, a2});
}

QX_Status QX_PE_SetOutputParam1543(QX_PE_Context context, uint32_t output, uint32_t a2, uint32_t a3) {
    return PeBlock::send(context, 1543, 5, {output, a2, a3});
}

QX_Status QX_PE_SetOutputMode(QX_PE_Context context, uint32_t output, uint32_t a2, uint32_t a3, uint32_t a4) {
    // The list order is the word order, so reordering the list changes which value the engine
    // reads in each word.
    return PeBlock::send(context, 1546, 6, {output, a4, a2, a3});
}

QX_Status QX_PE_SetOutputParam1547(QX_PE_Context context, uint32_t output, uint32_t a2) {
    return PeBlock::send(context, 1547, 4, {output, a2});
}

QX_Status QX_PE_SetOutputParam1548(QX_PE_Context context, uint32_t output, uint32_t a2) {
    PeBlock k(1548, 4);
    if (QX_Status e = k.open(context)) return e;
    // Only 0 and 1 pass; any other value, such as 2, returns QX_ERR_BAD_ARGUMENT before any call.
    if (!(a2 <= 1)) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = output;
    k.w[2] = a2;
    return k.call();
}

QX_Status QX_PE_SetOutputParam1549(QX_PE_Context context, uint32_t output, uint32_t a2, uint32_t a3) {
    return PeBlock::send(context, 1549, 5, {output, a2, a3});
}

QX_Status QX_PE_GetOutputParam1552(QX_PE_Context context, uint32_t output, uint8_t* p2) {
    return pe::call_reading(1552, 4, context, output, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

QX_Status QX_PE_GetOutputParam1554(QX_PE_Context context, uint32_t output, uint8_t* p2) {
    return pe::call_reading(1554, 4, context, output, p2, [&](const PeBlock& k) { *p2 = k.byte(2, 0); });
}

QX_Status QX_PE_GetOutputParam1555(QX_PE_Context context, uint32_t output, uint32_t* p2, uint32_t* p3,
                                   uint32_t* p4) {
    // The three pointers are checked together. Reply word 2 goes to p4 while words 3 and 4 go to
    // p2 and p3, so argument order is not reply order.
    return pe::call_reading(1555, 6, context, output, p2 && p3 && p4, [&](const PeBlock& k) {
        *p2 = k.w[3];
        *p3 = k.w[4];
        *p4 = k.w[2];
    });
}

QX_Status QX_PE_GetOutputParam1557(QX_PE_Context context, uint32_t output, uint32_t* p2) {
    // fetch sends output in word 1 and copies reply word 2 to p2; the other fetch getters below
    // follow the same pattern.
    return PeBlock::fetch(context, 1557, 4, {output}, p2, 2);
}

QX_Status QX_PE_GetOutputParam1558(QX_PE_Context context, uint32_t output, uint32_t* p2) {
    return PeBlock::fetch(context, 1558, 4, {output}, p2, 2);
}

QX_Status QX_PE_GetOutputParam1559(QX_PE_Context context, uint32_t output, uint32_t* p2, uint32_t* p3) {
    // Here reply words 2 and 3 map in argument order.
    return pe::call_reading(1559, 5, context, output, p2 && p3, [&](const PeBlock& k) {
        *p2 = k.w[2];
        *p3 = k.w[3];
    });
}

QX_Status QX_PE_GetOutputParam1560(QX_PE_Context context, uint32_t output, uint32_t* p2) {
    return PeBlock::fetch(context, 1560, 4, {output}, p2, 2);
}

QX_Status QX_PE_SetOutputParam1563(QX_PE_Context context, uint32_t output, uint32_t a2) {
    return PeBlock::send(context, 1563, 4, {output, a2});
}

QX_Status QX_PE_GetOutputParam1564(QX_PE_Context context, uint32_t output, uint32_t* p2) {
    return PeBlock::fetch(context, 1564, 4, {output}, p2, 2);
}

QX_Status QX_PE_GetOutputParam1566(QX_PE_Context context, uint32_t output, uint8_t* p2, uint32_t* p3,
                                   uint32_t* p4) {
    // p2 takes only byte 0 of word 2; p3 and p4 take the whole words 3 and 4.
    return pe::call_reading(1566, 6, context, output, p2 && p3 && p4, [&](const PeBlock& k) {
        *p2 = k.byte(2, 0);
        *p3 = k.w[3];
        *p4 = k.w[4];
    });
}

QX_Status QX_PE_SetOutputParam1569(QX_PE_Context context, uint32_t output, uint32_t a2) {
    return PeBlock::send(context, 1569, 16, {output, a2});
}

QX_Status QX_PE_SetOutputParam1572(QX_PE_Context context, uint32_t output, uint32_t a2, uint32_t a3) {
    // Word 2 is not set here; a2 and a3 go in words 3 and 4.
    PeBlock k(1572, 6);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = output;
    k.w[3] = a2;
    k.w[4] = a3;
    return k.call();
}

QX_Status QX_PE_SetOutputParam1573(QX_PE_Context context, uint32_t output, uint32_t a2) {
    return PeBlock::send(context, 1573, 4, {output, a2});
}

QX_Status QX_PE_GetOutputParam1574(QX_PE_Context context, uint32_t output, uint32_t* p2) {
    return PeBlock::fetch(context, 1574, 4, {output}, p2, 2);
}

QX_Status QX_PE_SetOutputParam1586(QX_PE_Context context, uint32_t output, uint32_t a2) {
    return PeBlock::send(context, 1586, 4, {output, a2});
}

QX_Status QX_PE_GetOutputParam1587(QX_PE_Context context, uint32_t output, uint32_t* p2) {
    return PeBlock::fetch(context, 1587, 4, {output}, p2, 2);
}

QX_Status QX_PE_SetOutputParam1588(QX_PE_Context context, uint32_t output, uint32_t a2) {
    return PeBlock::send(context, 1588, 4, {output, a2});
}

QX_Status QX_PE_SetOutputParam1591(QX_PE_Context context, uint32_t output, uint8_t a2, uint32_t a3,
                                   uint32_t a4) {
    PeBlock k(1591, 6);
    if (QX_Status e = k.open(context)) return e;
    k.w[1] = output;
    // Like QX_PE_SetOutputParam1565, but the byte is passed by value, so there is no pointer to
    // check.
    k.set_byte(2, 0, a2);
    k.w[3] = a3;
    k.w[4] = a4;
    return k.call();
}

QX_Status QX_PE_SetOutputParam1592(QX_PE_Context context, uint32_t output, uint32_t a2) {
    return PeBlock::send(context, 1592, 4, {output, a2});
}

QX_Status QX_PE_GetOutputParam1593(QX_PE_Context context, uint32_t output, uint32_t* p2) {
    return PeBlock::fetch(context, 1593, 4, {output}, p2, 2);
}

QX_Status QX_PE_GetOutputParam1594(QX_PE_Context context, uint32_t output, uint32_t* p2) {
    return PeBlock::fetch(context, 1594, 4, {output}, p2, 2);
}

QX_Status QX_PE_SetOutputParam1600(QX_PE_Context context, uint32_t output, uint32_t a2) {
    // The setters 1600 to 1603 and 1608 differ only in call id: each sends output in word 1 and a2
    // in word 2.
    return PeBlock::send(context, 1600, 4, {output, a2});
}

QX_Status QX_PE_SetOutputParam1601(QX_PE_Context context, uint32_t output, uint32_t a2) {
    return PeBlock::send(context, 1601, 4, {output, a2});
}

QX_Status QX_PE_SetOutputParam1602(QX_PE_Context context, uint32_t output, uint32_t a2) {
    return PeBlock::send(context, 1602, 4, {output, a2});
}

QX_Status QX_PE_SetOutputParam1603(QX_PE_Context context, uint32_t output, uint32_t a2) {
    return PeBlock::send(context, 1603, 4, {output, a2});
}

QX_Status QX_PE_GetOutputParam1605(QX_PE_Context context, uint32_t output, uint32_t* p2) {
    // The getters 1605 to 1607 likewise differ only in call id, each copying reply word 2 to p2.
    return PeBlock::fetch(context, 1605, 4, {output}, p2, 2);
}

QX_Status QX_PE_GetOutputParam1606(QX_PE_Context context, uint32_t output, uint32_t* p2) {
    return PeBlock::fetch(context, 1606, 4, {output}, p2, 2);
}

QX_Status QX_PE_GetOutputParam1607(QX_PE_Context context, uint32_t output, uint32_t* p2) {
    return PeBlock::fetch(context, 1607, 4, {output}, p2, 2);
}

QX_Status QX_PE_SetOutputParam1608(QX_PE_Context context, uint32_t output, uint32_t a2) {
    return PeBlock::send(context, 1608, 4, {output, a2});
}
