// Elementary streams: the calls of family 0x4 and the stream commands.
#include "pe/pe_stream.h"

#include <cstring>
#include <initializer_list>

#include "osal/byte_order.h"
#include "pe/pe_block.h"

using pe::call_reading;
using pe::PeBlock;

namespace {

// Set on the first record word of a queued stream command whenever a record is given, so bytes 16
// to 19 are non-zero with a record even when record[0] is 0, and all zero without one. For
// example, record[0] = 5 travels as 0x80000005.
constexpr uint32_t kBit31 = 0x80000000u;
// Command codes that go into byte 0 of a command. D0, D1 and D9 pass through the instance's queue;
// DA and D2 are written straight into the command buffer.
constexpr uint8_t kCodeD0 = 0xD0, kCodeD1 = 0xD1, kCodeD9 = 0xD9, kCodeDA = 0xDA, kCodeD2 = 0xD2;
// What QX_PE_QueryStreamFlag1146 returns when it has no engine answer to give: 6 when nothing was
// sent, 1 when the call failed.
constexpr uint8_t kFlagFailed = 1, kFlagBadHandle = 6;

// The bytes of the format block that travel with a descriptor of this type.
unsigned block_bytes(uint16_t type) {
    // Zero means the type sends no format block, so QX_PE_CreateStream neither checks d->block nor
    // copies it. Any other value is both the least block size accepted and the number of bytes
    // copied. For example, type 2 needs at least 80 bytes and sends exactly 80.
    switch (type) {
        case 1:
        case 8:
        case 9:
            return 18;
        case 2:
            return 80;
        case 3:
        case 13:
            return 72;
        default:
            return 0;
    }
}

// Checked against the first little-endian u16 of the format block of an audio descriptor (type 2).
// For example, block bytes 05 00 give coding 5, which passes; 07 00 give 7, which fails.
bool audio_coding_ok(uint16_t coding) {
    return coding == 4 || coding == 5 || coding == 6 || coding == 16;
}

// Finds the instance that owns the stream, keeps only its id, and sends a 5-word call with that id
// in word 1 and the stream in word 2. The flag is only tested for zero; it never travels.
QX_Status stream_instance_call(uint16_t id, QX_PE_Context ctx, uint32_t stream, uint8_t flag) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    if (!flag) return QX_ERR_BAD_ARGUMENT;
    PE_InstanceRecord* owner = nullptr;
    uint32_t value = 0;
    // A failed lookup returns its own status, and nothing is sent.
    if (QX_Status st = PE_FindStreamInstance(ctx, &owner, &value, stream)) return st;
    const uint32_t ownerId = owner->id;
    // The record is released before the engine call, because only its id is needed from here on.
    PE_ReleaseInstance(owner);
    PeBlock k(id, 5);
    if (QX_Status st = k.open(ctx)) return st;
    k.w[1] = ownerId;
    k.w[2] = stream;
    return k.call();
}

// Builds one command of QX_PE_COMMAND_SIZE bytes and queues it for instance id. Byte 0 holds the
// code, bytes 4 to 7 the data position, 12 to 15 the value, 16 to 23 the two record words, 28 to
// 31 the engine's command word, and 32 to 39 the record's four u16 values, all little-endian.
QX_Status queue_stream_command(uint8_t code, QX_PE_Context ctx, uint32_t id, uint32_t stream,
                               const uint32_t* record, const uint32_t* value) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    // Holds the instance record for the rest of the function. An unknown id gives
    // QX_ERR_BAD_ARGUMENT before anything is sent.
    pe::InstanceHold rec(ctx, id);
    if (!rec) return QX_ERR_BAD_ARGUMENT;
    // An instance without a command buffer cannot queue anything, so the call fails before the
    // engine is asked for a command word.
    if (!rec->command) return QX_ERR_FAILED;
    uint32_t word = 0;
    // Any status from the command-word request becomes QX_ERR_FAILED rather than being passed
    // through, and no command is queued.
    if (PE_RequestCommandWord(ctx, id, stream, &word) != QX_OK) return QX_ERR_FAILED;
    // Zeroed so that the bytes never written (1 to 3, 8 to 11, 24 to 27) and an absent value or
    // record all go out as 0.
    uint8_t c[QX_PE_COMMAND_SIZE] = {};
    c[0] = code;
    qx::put_le32(c + 4, PE_DataPosition(rec.get()));
    // For D9 the value is NULL, so bytes 12 to 15 stay 0.
    if (value) qx::put_le32(c + 12, *value);
    qx::put_le32(c + 16, record ? record[0] | kBit31 : 0);
    qx::put_le32(c + 20, record ? record[1] : 0);
    qx::put_le32(c + 28, word);
    if (record) {
        // Its four u16 (bytes 8 to 15), two to a word, lower half first.
        uint16_t h[4];
        // memcpy reads the u16 values from the middle of a uint32_t array without type-punning
        // through a uint16_t pointer.
        std::memcpy(h, reinterpret_cast<const uint8_t*>(record) + 8, sizeof h);
        for (unsigned i = 0; i < 4; ++i) qx::put_le16(c + 32 + 2 * i, h[i]);
    }
    // Whatever PE_QueueCommand returns is passed on, including the failure when the queue is full.
    return PE_QueueCommand(rec.get(), c);
}

// Writes a single command carrying only a code and the data position, with no command word and no
// queue, so unlike queue_stream_command it never talks to the engine.
QX_Status write_direct(uint8_t code, QX_PE_Context ctx, uint32_t id) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    pe::InstanceHold rec(ctx, id);
    if (!rec) return QX_ERR_BAD_ARGUMENT;
    if (!rec->command) return QX_ERR_FAILED;
    // Kept as a one-row array because PE_WriteCommands takes an array of commands and a count,
    // here 1.
    uint8_t c[1][QX_PE_COMMAND_SIZE] = {};
    c[0][0] = code;
    qx::put_le32(c[0] + 4, PE_DataPosition(rec.get()));
    return PE_WriteCommands(rec.get(), c, 1);
}

// A NULL buffer and a buffer whose remote id is 0 are both refused, because only the remote id
// travels.
bool has_remote_id(QX_PE_DataBuffer b) {
    return b && b->remoteId != 0;
}

}  // namespace

QX_Status QX_PE_CreateStream(QX_PE_Context ctx, uint32_t owner, const QX_PE_StreamDescriptor* d,
                             uint32_t* stream) {
    if (!PE_ContextValid(ctx) || !d || !stream) return QX_ERR_HANDLE;
    // This range check runs first so that block_bytes only ever sees a type the engine accepts.
    if (d->type > QX_PE_STREAM_TYPE_MAX) return QX_ERR_BAD_ARGUMENT;
    const unsigned n = block_bytes(d->type);
    // The audio check and the copy read the block: a type that sends one must have it.
    if (n && (!d->block || d->block->size < n)) return QX_ERR_BAD_ARGUMENT;
    // Reading d->block->bytes is possible only because the check above guaranteed at least 80
    // bytes for type 2. Usages 9 and 10 skip the coding test.
    if (d->type == 2 && d->usage != 9 && d->usage != 10 && !audio_coding_ok(qx::get_le16(d->block->bytes)))
        return QX_ERR_BAD_ARGUMENT;
    // The 37-word layout puts the descriptor image from word 2 (byte 8) and the format block from
    // word 15 (byte 60); the engine's answer comes back in word 35. The largest block, 80 bytes,
    // ends at byte 140, exactly where word 35 begins.
    PeBlock k(QX_PE_RPC_STREAM_CREATE, QX_PE_STREAM_CREATE_WORDS);
    if (QX_Status st = k.open(ctx)) return st;
    k.w[1] = owner;
    uint8_t image[QX_PE_DESCRIPTOR_SIZE];
    PE_StreamDescriptorImage(d, image);
    k.put_bytes(2 * 4, image, QX_PE_DESCRIPTOR_SIZE);
    if (n) k.put_bytes(15 * 4, d->block->bytes, n);
    if (QX_Status st = k.call()) return st;
    // The main-stream fields are set only after a successful call. QX_PE_DestroyStream clears them
    // again when this stream id is destroyed.
    if (d->usage == 1) {
        ctx->mainStreamInstance = owner;
        ctx->mainStreamHandle = k.w[35];
    }
    *stream = k.w[35];
    return QX_OK;
}

QX_Status QX_PE_DestroyStream(QX_PE_Context ctx, uint32_t stream) {
    // On a failed send the context keeps its main stream, even when this was it.
    if (QX_Status st = PeBlock::send(ctx, QX_PE_RPC_STREAM_DESTROY, 3, {stream})) return st;
    if (ctx->mainStreamHandle == stream) {
        ctx->mainStreamInstance = 0;
        ctx->mainStreamHandle = 0;
    }
    return QX_OK;
}

QX_Status QX_PE_StreamCall1027(QX_PE_Context ctx, uint32_t stream) {
    return PeBlock::send(ctx, 1027, 3, {stream});
}

QX_Status QX_PE_SetStreamParam1028(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1028, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1029(QX_PE_Context ctx, uint32_t stream, uint16_t a) {
    return PeBlock::send(ctx, 1029, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1030(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1030, 5, {stream, a});
}

QX_Status QX_PE_SetStreamParam1031(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1031, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1032(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1032, 5, {stream, a});
}

QX_Status QX_PE_SetStreamParam1033(QX_PE_Context ctx, uint32_t stream, uint8_t a) {
    return PeBlock::send(ctx, 1033, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1034(QX_PE_Context ctx, uint32_t stream, uint8_t a) {
    return PeBlock::send(ctx, 1034, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1035(QX_PE_Context ctx, uint32_t stream, uint8_t a) {
    return PeBlock::send(ctx, 1035, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1036(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1036, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1037(QX_PE_Context ctx, uint32_t stream, uint16_t a, uint16_t b) {
    // a fills the low half and b the high half. For example, a = 0x0010 and b = 0x0020 send
    // 0x00200010.
    return PeBlock::send(ctx, 1037, 4, {stream, a | uint32_t{b} << 16});
}

QX_Status QX_PE_SetStreamParam1038(QX_PE_Context ctx, uint32_t stream, uint8_t a, uint8_t b, uint8_t c) {
    // a, b and c fill bytes 0 to 2 and byte 3 stays 0. For example, 1, 2, 3 send 0x00030201.
    return PeBlock::send(ctx, 1038, 4, {stream, a | uint32_t{b} << 8 | uint32_t{c} << 16});
}

QX_Status QX_PE_SetStreamParam1039(QX_PE_Context ctx, uint32_t stream, uint16_t a, uint8_t b) {
    // The order is reversed here: b takes the low byte, bits 8 to 15 stay 0, and a takes the high
    // half. For example, a = 0x1234 and b = 0x56 send 0x12340056.
    return PeBlock::send(ctx, 1039, 4, {stream, b | uint32_t{a} << 16});
}

QX_Status QX_PE_SetStreamParam1040(QX_PE_Context ctx, uint32_t stream, uint8_t a, uint8_t b, uint8_t c) {
    return PeBlock::send(ctx, 1040, 4, {stream, a | uint32_t{b} << 8 | uint32_t{c} << 16});
}

QX_Status QX_PE_SetStreamParam1041(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b) {
    return PeBlock::send(ctx, 1041, 5, {stream, a, b});
}

QX_Status QX_PE_SetStreamParam1044(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1044, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1045(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b) {
    return PeBlock::send(ctx, 1045, 5, {stream, a, b});
}

QX_Status QX_PE_SetStreamParam1047(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1047, 4, {stream, a});
}

QX_Status QX_PE_GetStreamParam1048(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    // The fifth argument is the pointer check. The reader copies words 2 to 4, so out must have
    // room for three words.
    return call_reading(1048, 6, ctx, stream, out, [&](const PeBlock& k) {
        out[0] = k.w[2];
        out[1] = k.w[3];
        out[2] = k.w[4];
    });
}

QX_Status QX_PE_GetStreamParam1049(QX_PE_Context ctx, uint32_t stream, uint16_t* a, uint16_t* b) {
    return call_reading(1049, 4, ctx, stream, a && b, [&](const PeBlock& k) {
        *a = k.half(2, 0);
        *b = k.half(2, 1);
    });
}

QX_Status QX_PE_GetStreamParam1050(QX_PE_Context ctx, uint32_t stream, uint16_t* a, uint8_t* b) {
    // Reads back the layout that 1039 packs: b from byte 0 of word 2 and a from its second half.
    return call_reading(1050, 4, ctx, stream, a && b, [&](const PeBlock& k) {
        *a = k.half(2, 1);
        *b = k.byte(2, 0);
    });
}

QX_Status QX_PE_SetStreamParam1052(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1052, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1054(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b) {
    return PeBlock::send(ctx, 1054, 5, {stream, a, b});
}

QX_Status QX_PE_SetStreamParam1055(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b, uint32_t c) {
    return PeBlock::send(ctx, 1055, 6, {stream, a, b, c});
}

QX_Status QX_PE_SetStreamParam1056(QX_PE_Context ctx, uint32_t stream, uint8_t a) {
    return PeBlock::send(ctx, 1056, 4, {stream, a});
}

QX_Status QX_PE_GetStreamParam1057(QX_PE_Context ctx, uint32_t stream, uint8_t* out) {
    return call_reading(1057, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.byte(2, 0); });
}

QX_Status QX_PE_GetStreamParam1058(QX_PE_Context ctx, uint32_t stream, uint8_t* out) {
    return call_reading(1058, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.byte(2, 0); });
}

QX_Status QX_PE_StreamCall1060(QX_PE_Context ctx, uint32_t stream) {
    return PeBlock::send(ctx, 1060, 4, {stream});
}

QX_Status QX_PE_GetStreamParam1061(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    return call_reading(1061, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.w[2]; });
}

QX_Status QX_PE_SetStreamParam1067(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1067, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1068(QX_PE_Context ctx, uint32_t stream, uint8_t a) {
    return PeBlock::send(ctx, 1068, 4, {stream, a});
}

QX_Status QX_PE_GetStreamParam1069(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    return call_reading(1069, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.w[2]; });
}

QX_Status QX_PE_StreamCall1070(QX_PE_Context ctx, uint32_t stream) {
    return PeBlock::send(ctx, 1070, 3, {stream});
}

QX_Status QX_PE_StreamCall1073(QX_PE_Context ctx, uint32_t stream) {
    return PeBlock::send(ctx, 1073, 3, {stream});
}

QX_Status QX_PE_SetStreamParam1076(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1076, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1077(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1077, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1079(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1079, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1080(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1080, 4, {stream, a});
}

QX_Status QX_PE_SetStreamParam1081(QX_PE_Context ctx, uint32_t stream, QX_PE_WordPair p) {
    return PeBlock::send(ctx, 1081, 7, {stream, p.first, p.second});
}

QX_Status QX_PE_GetStreamParam1082(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    return call_reading(1082, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.w[2]; });
}

QX_Status QX_PE_GetStreamParam1083(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    return call_reading(1083, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.w[2]; });
}

QX_Status QX_PE_SetStreamParam1084(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1084, 4, {stream, a});
}

QX_Status QX_PE_GetStreamParam1085(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    return call_reading(1085, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.w[2]; });
}

QX_Status QX_PE_GetStreamParam1086(QX_PE_Context ctx, uint32_t stream, uint8_t* a, uint8_t* b, uint8_t* c) {
    return call_reading(1086, 4, ctx, stream, a && b && c, [&](const PeBlock& k) {
        *a = k.byte(2, 0);
        *b = k.byte(2, 1);
        *c = k.byte(2, 2);
    });
}

QX_Status QX_PE_GetStreamParam1087(QX_PE_Context ctx, uint32_t stream, uint8_t* a, uint8_t* b, uint8_t* c) {
    return call_reading(1087, 4, ctx, stream, a && b && c, [&](const PeBlock& k) {
        *a = k.byte(2, 0);
        *b = k.byte(2, 1);
        *c = k.byte(2, 2);
    });
}

QX_Status QX_PE_GetStreamParam1088(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    return call_reading(1088, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.w[2]; });
}

QX_Status QX_PE_GetStreamParam1090(QX_PE_Context ctx, uint32_t stream, uint32_t* a, uint32_t* b) {
    return call_reading(1090, 5, ctx, stream, a && b, [&](const PeBlock& k) {
        *a = k.w[2];
        *b = k.w[3];
    });
}

QX_Status QX_PE_GetStreamParam1133(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    return call_reading(1133, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.w[2]; });
}

QX_Status QX_PE_GetStreamParam1134(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    return call_reading(1134, 5, ctx, stream, out, [&](const PeBlock& k) { *out = k.w[2]; });
}

QX_Status QX_PE_GetStreamParam1135(QX_PE_Context ctx, uint32_t stream, uint8_t* out) {
    return call_reading(1135, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.byte(2, 0); });
}

QX_Status QX_PE_GetStreamParam1136(QX_PE_Context ctx, uint32_t stream, uint8_t* out) {
    return call_reading(1136, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.byte(2, 0); });
}

QX_Status QX_PE_GetStreamParam1137(QX_PE_Context ctx, uint32_t stream, uint8_t* out) {
    return call_reading(1137, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.byte(2, 0); });
}

QX_Status QX_PE_GetStreamParam1138(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    return call_reading(1138, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.w[2]; });
}

QX_Status QX_PE_SetStreamParam1139(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1139, 4, {stream, a});
}

QX_Status QX_PE_GetStreamParam1140(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    return call_reading(1140, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.w[2]; });
}

QX_Status QX_PE_SetStreamParam1141(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1141, 4, {stream, a});
}

QX_Status QX_PE_GetStreamParam1142(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    return call_reading(1142, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.w[2]; });
}

QX_Status QX_PE_SetStreamParam1143(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1143, 4, {stream, a});
}

QX_Status QX_PE_GetStreamParam1144(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    return call_reading(1144, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.w[2]; });
}

QX_Status QX_PE_SetStreamParam1145(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b, uint32_t c) {
    // Argument a travels last, after b and c.
    return PeBlock::send(ctx, 1145, 6, {stream, b, c, a});
}

QX_Status QX_PE_SetStreamParam1148(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b, uint32_t c,
                                   uint32_t d, uint32_t e, uint32_t f, uint32_t g, uint32_t h, uint32_t i) {
    // 12 words: the stream id, then a to i in the order given.
    return PeBlock::send(ctx, 1148, 12, {stream, a, b, c, d, e, f, g, h, i});
}

QX_Status QX_PE_SetStreamParam1151(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1151, 5, {stream, a});
}

QX_Status QX_PE_SetStreamParam1152(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1152, 5, {stream, a});
}

QX_Status QX_PE_SetStreamParam1153(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1153, 5, {stream, a});
}

QX_Status QX_PE_SetStreamParam1155(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b) {
    return PeBlock::send(ctx, 1155, 5, {stream, a, b});
}

QX_Status QX_PE_SetStreamParam1156(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    return PeBlock::send(ctx, 1156, 4, {stream, a});
}

QX_Status QX_PE_GetStreamParam1157(QX_PE_Context ctx, uint32_t stream, uint32_t* out) {
    return call_reading(1157, 4, ctx, stream, out, [&](const PeBlock& k) { *out = k.w[2]; });
}

QX_Status QX_PE_SetStreamParam1158(QX_PE_Context ctx, uint32_t stream, uint8_t a) {
    return PeBlock::send(ctx, 1158, 4, {stream, a});
}

QX_Status QX_PE_GetStreamParam1159(QX_PE_Context ctx, uint32_t stream, uint32_t* a, uint32_t* b) {
    return call_reading(1159, 5, ctx, stream, a && b, [&](const PeBlock& k) {
        *a = k.w[2];
        *b = k.w[3];
    });
}

QX_Status QX_PE_SetStreamParam1046(QX_PE_Context ctx, uint32_t stream, uint32_t a) {
    // Stream id 0 is refused before the context is looked at, so a bad context and stream 0 both
    // give QX_ERR_HANDLE.
    if (!stream) return QX_ERR_HANDLE;
    return PeBlock::send(ctx, 1046, 4, {stream, a});
}

QX_Status QX_PE_StreamCall1147(QX_PE_Context ctx, uint32_t stream) {
    if (!stream) return QX_ERR_HANDLE;
    return PeBlock::send(ctx, 1147, 3, {stream});
}

QX_Status QX_PE_SetStreamRect1053(QX_PE_Context ctx, uint32_t stream, const QX_PE_Rect* r) {
    // With a NULL rect the status still tells a bad context apart from a bad argument, matching
    // the other calls. x and width go in the low halves of their words, y and height in the high
    // halves.
    if (!r) return PE_ContextValid(ctx) ? QX_ERR_BAD_ARGUMENT : QX_ERR_HANDLE;
    return PeBlock::send(ctx, 1053, 5,
                         {stream, r->x | uint32_t{r->y} << 16, r->width | uint32_t{r->height} << 16});
}

QX_Status QX_PE_StreamInstanceCall1063(QX_PE_Context ctx, uint32_t stream, uint8_t flag) {
    return stream_instance_call(1063, ctx, stream, flag);
}

QX_Status QX_PE_StreamInstanceCall1064(QX_PE_Context ctx, uint32_t stream, uint8_t flag) {
    return stream_instance_call(1064, ctx, stream, flag);
}

QX_Status QX_PE_SetStreamBuffer1066(QX_PE_Context ctx, uint32_t stream, QX_PE_DataBuffer b) {
    // A NULL buffer sends remote id 0 instead of being refused.
    return PeBlock::send(ctx, 1066, 4, {stream, b ? b->remoteId : 0});
}

QX_Status QX_PE_SetStreamData1071(QX_PE_Context ctx, uint32_t stream, const void* data, uint32_t length) {
    // 20 words: the stream in word 1, up to 16 words of data in words 2 to 17, and the byte count
    // in word 18.
    PeBlock k(1071, 20);
    if (QX_Status st = k.open(ctx)) return st;
    // A NULL data pointer is accepted only with length 0, in which case just the stream and a
    // count of 0 are sent.
    if (!data && length) return QX_ERR_BAD_ARGUMENT;
    // Longer data is cut short without an error. For example, length 100 sends 64 bytes and word
    // 18 reads 64.
    const uint32_t n = length < QX_PE_STREAM_DATA_MAX ? length : QX_PE_STREAM_DATA_MAX;
    k.w[1] = stream;
    if (n) k.put_bytes(2 * 4, data, n);
    k.w[18] = n;
    return k.call();
}

QX_Status QX_PE_SetStreamParam1072(QX_PE_Context ctx, uint32_t stream, uint32_t a, const uint8_t b[8]) {
    if (!b) return PE_ContextValid(ctx) ? QX_ERR_BAD_ARGUMENT : QX_ERR_HANDLE;
    // The 8 bytes become two little-endian words ahead of a. For example, 01 00 00 00 02 00 00 00
    // send 1 then 2.
    return PeBlock::send(ctx, 1072, 6, {stream, qx::get_le32(b), qx::get_le32(b + 4), a});
}

QX_Status QX_PE_SetStreamBuffer1078(QX_PE_Context ctx, uint32_t stream, QX_PE_DataBuffer b, uint32_t c) {
    if (!has_remote_id(b)) return PE_ContextValid(ctx) ? QX_ERR_BAD_ARGUMENT : QX_ERR_HANDLE;
    return PeBlock::send(ctx, 1078, 5, {stream, b->remoteId, c});
}

QX_Status QX_PE_GetStreamParam1089(QX_PE_Context ctx, uint32_t a, uint32_t* out) {
    // Word 1 is not used: the argument travels in word 2.
    PeBlock k(1089, 5);
    // The block is opened before out is checked, so a failing open returns its own status even
    // when out is NULL.
    if (QX_Status st = k.open(ctx)) return st;
    if (!out) return QX_ERR_BAD_ARGUMENT;
    k.w[2] = a;
    QX_Status st = k.call();
    // The answer is read from word 3, one past the argument, and copied only on QX_OK.
    if (st == QX_OK) *out = k.w[3];
    return st;
}

uint8_t QX_PE_QueryStreamFlag1146(QX_PE_Context ctx, uint32_t stream) {
    if (!PE_ContextValid(ctx) || !stream) return kFlagBadHandle;
    uint8_t flag = kFlagFailed;
    // Passing true leaves no pointer for call_reading to check. Any failure, whatever its status,
    // is reported as 1.
    if (call_reading(1146, 4, ctx, stream, true, [&](const PeBlock& k) { flag = k.byte(2, 0); }) != QX_OK)
        return kFlagFailed;
    return flag;
}

QX_Status QX_PE_SetStreamBuffer1149(QX_PE_Context ctx, uint32_t stream, uint32_t a, QX_PE_DataBuffer b,
                                    uint32_t c) {
    if (!has_remote_id(b)) return PE_ContextValid(ctx) ? QX_ERR_BAD_ARGUMENT : QX_ERR_HANDLE;
    return PeBlock::send(ctx, 1149, 6, {stream, a, b->remoteId, c});
}

QX_Status QX_PE_SetStreamParam1150(QX_PE_Context ctx, uint32_t stream, uint32_t a, uint32_t b) {
    // For example, a = 25 or b = 5 is refused before anything is sent.
    if (a > 24 || b > 4) return PE_ContextValid(ctx) ? QX_ERR_BAD_ARGUMENT : QX_ERR_HANDLE;
    return PeBlock::send(ctx, 1150, 5, {stream, a, b});
}

QX_Status QX_PE_SetStreamBuffers1154(QX_PE_Context ctx, QX_PE_DataBuffer a, QX_PE_DataBuffer b, uint32_t c,
                                     uint32_t d) {
    if (!has_remote_id(a) || !has_remote_id(b))
        return PE_ContextValid(ctx) ? QX_ERR_BAD_ARGUMENT : QX_ERR_HANDLE;
    // No stream id travels here: word order is the two remote ids, then c and d.
    return PeBlock::send(ctx, 1154, 6, {a->remoteId, b->remoteId, c, d});
}

QX_Status QX_PE_SetStreamData1160(QX_PE_Context ctx, uint32_t stream, const uint8_t data[56]) {
    // 24 words: the stream in word 1 and the 56-byte record in words 2 to 15.
    PeBlock k(1160, 24);
    if (QX_Status st = k.open(ctx)) return st;
    if (!data) return QX_ERR_BAD_ARGUMENT;
    k.w[1] = stream;
    k.put_bytes(2 * 4, data, QX_PE_STREAM_RECORD);
    return k.call();
}

QX_Status QX_PE_GetStreamData1161(QX_PE_Context ctx, uint32_t stream, uint8_t out[56]) {
    // The read uses the same 24-word block, and the 56 bytes are taken from word 2 on.
    return call_reading(1161, 24, ctx, stream, out != nullptr,
                        [&](const PeBlock& k) { k.get_bytes(2 * 4, out, QX_PE_STREAM_RECORD); });
}

// The context is never examined, so even a NULL context gets QX_ERR_NOT_IMPLEMENTED.
QX_Status QX_PE_StreamCallNotImplemented(QX_PE_Context) {
    return QX_ERR_NOT_IMPLEMENTED;
}

QX_Status QX_PE_StreamCallPlaceholder(QX_PE_Context) {
    return QX_ERR_NOT_IMPLEMENTED;
}

QX_Status QX_PE_QueueStreamCommandD0(QX_PE_Context ctx, uint32_t id, uint32_t stream, const uint32_t* record,
                                     uint32_t value) {
    // value is passed by address so the helper can tell D9, which sends no value, apart from a
    // value of 0.
    return queue_stream_command(kCodeD0, ctx, id, stream, record, &value);
}

QX_Status QX_PE_QueueStreamCommandD1(QX_PE_Context ctx, uint32_t id, uint32_t stream, const uint32_t* record,
                                     uint32_t value) {
    return queue_stream_command(kCodeD1, ctx, id, stream, record, &value);
}

QX_Status QX_PE_QueueStreamCommandD9(QX_PE_Context ctx, uint32_t id, uint32_t stream,
                                     const uint32_t* record) {
    // With no value, bytes 12 to 15 of the command stay zero.
    return queue_stream_command(kCodeD9, ctx, id, stream, record, nullptr);
}

QX_Status QX_PE_WriteInstanceCommandDA(QX_PE_Context ctx, uint32_t id) {
    // The command goes behind whatever already waits in the queue and needs no command word from
    // the engine.
    return write_direct(kCodeDA, ctx, id);
}

QX_Status QX_PE_WriteInstanceCommandD2(QX_PE_Context ctx, uint32_t id) {
    return write_direct(kCodeD2, ctx, id);
}
