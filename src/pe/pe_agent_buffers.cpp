// Shared data buffers of the presentation-engine client: circular buffers in
// shared memory that this CPU writes and the engine reads (data buffers), or
// the other way round (read buffers). Each record is also the block of its
// create and destroy calls; its handle, own address and attached buffer
// travel as 32-bit tokens (the ring's id, the record's cookie) or 0.
#include <cstring>
#include <new>

#include "osal/byte_order.h"
#include "pe/pe_agent_internal.h"

namespace {

// Placed in cbufId of a data-buffer create block so that the engine names the ring. For read
// buffers it is passed to QX_CC_CBuf_Create, which replaces it with the new ring's id.
constexpr uint32_t kNewRing = QX_CC_SERVICE_NEW;

// Only when the local call succeeded and the engine answered with status 0 are the reply words
// copied into a record; any other outcome leaves the record as it was.
bool delivered(QX_Status rc, uint32_t transport) {
    return rc == QX_OK && transport == static_cast<uint32_t>(QX_PE_OK_DELIVERED);
}

// Pointers cannot travel in 32-bit words, so the ring goes as its id and the attached record as
// its token, each 0 when absent. A fresh record with no ring and nothing attached therefore sends
// w[1] = 0 and w[7] = 0.
void encode(const QX_PE_DataBufferRecord* r, uint32_t w[QX_PE_DATABUFFER_WORDS]) {
    w[0] = r->remoteHandle;
    w[1] = r->cbuf ? QX_CC_CBuf_GetId(r->cbuf) : 0;
    w[2] = r->size;
    w[3] = r->cbufId;
    w[4] = r->remoteId;
    w[5] = r->written;
    w[6] = r->token;
    w[7] = r->attached ? r->attached->token : 0;
    w[8] = r->result;
}

// Same mapping for the seven-word read-buffer block; there is no written count and no attached
// buffer.
void encode(const QX_PE_ReadBufRecord* r, uint32_t w[QX_PE_READBUFFER_WORDS]) {
    w[0] = r->remoteHandle;
    w[1] = r->cbuf ? QX_CC_CBuf_GetId(r->cbuf) : 0;
    w[2] = r->size;
    w[3] = r->cbufId;
    w[4] = r->remoteId;
    w[5] = r->token;
    w[6] = r->result;
}

// Sends the record as the block of call id; the engine's words come back
// into it. 0, the transport status or the result word.
QX_Status record_call(uint16_t id, QX_PE_DataBufferRecord* r) {
    // Only cbufId, remoteId and result are taken back from the reply. The other fields keep their
    // local values even if the engine changed those words.
    uint32_t w[QX_PE_DATABUFFER_WORDS];
    encode(r, w);
    uint32_t transport = 0;
    QX_Status rc = PE_AgentRpcCall(id, QX_PE_SERVICE_ID, &transport, w, QX_PE_DATABUFFER_WORDS);
    // The transport status or the local error wins over the block's last word here.
    if (!delivered(rc, transport)) return PE_CallResult(rc, transport, w, QX_PE_DATABUFFER_WORDS);
    // On create, word 3 carries the id of the ring the engine allocated, which CreateDataBuffer
    // then opens as producer.
    r->cbufId = w[3];
    r->remoteId = w[4];
    r->result = w[8];
    // The engine's result word is the status, so a delivered call with a non-zero result still
    // counts as a failure for the caller.
    return static_cast<QX_Status>(w[8]);
}

QX_Status record_call(uint16_t id, QX_PE_ReadBufRecord* r) {
    uint32_t w[QX_PE_READBUFFER_WORDS];
    encode(r, w);
    uint32_t transport = 0;
    QX_Status rc = PE_AgentRpcCall(id, QX_PE_SERVICE_ID, &transport, w, QX_PE_READBUFFER_WORDS);
    if (!delivered(rc, transport)) return PE_CallResult(rc, transport, w, QX_PE_READBUFFER_WORDS);
    // cbufId is not taken back because this CPU created the ring and already holds its id.
    r->remoteId = w[4];
    r->result = w[6];
    return static_cast<QX_Status>(w[6]);
}

// Used for the short blocks whose last word is the engine's result; on success the block holds the
// reply, so callers can read output words from it.
QX_Status call(uint16_t id, uint32_t* block, uint8_t count) {
    uint32_t transport = 0;
    QX_Status rc = PE_AgentRpcCall(id, QX_PE_SERVICE_ID, &transport, block, count);
    return PE_CallResult(rc, transport, block, count);
}

}  // namespace

// --- data buffers -------------------------------------------------------------------

QX_Status QX_PE_CreateDataBuffer(QX_PE_Context context, uint32_t size, QX_PE_DataBuffer* out) {
    // Order of creation: the engine's buffer first, then this CPU opens its producer end of the
    // ring id the engine returned.
    if (!PE_ContextValid(context) || !out) return QX_ERR_BAD_ARGUMENT;
    QX_ASSERT(size != 0);
    *out = nullptr;
    auto* r = new (std::nothrow) QX_PE_DataBufferRecord();
    if (!r) return QX_ERR_NO_MEMORY;
    r->remoteHandle = context->remoteHandle;
    r->size = size;
    r->cbufId = kNewRing;
    // The token stands for the record's address on the wire and travels in word 6 of create and
    // destroy.
    r->token = PE_NewToken();
    QX_Status st = record_call(QX_PE_RPC_BUFFER_CREATE, r);
    if (st != QX_OK) {
        delete r;
        return st;
    }
    uint32_t id = r->cbufId;
    // For size 4096 the fifth argument is 1024 (size >> 2).
    if (QX_CC_CBuf_Create(&r->cbuf, &id, QX_CC_CBUF_PRODUCER, size, size >> 2, QX_PE_CBUF_FLAGS) != QX_OK) {
        // The engine's half exists: destroy it again.
        r->cbuf = nullptr;
        // The destroy goes out with cbuf NULL, so word 1 is 0. Its result is ignored because the
        // create is reported as failed either way.
        r->remoteHandle = context->remoteHandle;
        record_call(QX_PE_RPC_BUFFER_DESTROY, r);
        delete r;
        return QX_ERR_FAILED;
    }
    *out = r;
    return QX_OK;
}

QX_Status QX_PE_GetBufferSpace(QX_PE_Context context, QX_PE_DataBuffer buffer, uint32_t* freeBytes) {
    QX_ASSERT(buffer != nullptr);
    if (!PE_ContextValid(context) || !buffer->cbuf || !freeBytes) return QX_ERR_BAD_ARGUMENT;
    // A negative count from the ring layer yields freeBytes 0 and QX_ERR_FAILED, so the caller
    // never reads a stale value.
    int32_t n = QX_CC_CBuf_GetFreeSpace(buffer->cbuf);
    if (n < 0) {
        *freeBytes = 0;
        return QX_ERR_FAILED;
    }
    *freeBytes = static_cast<uint32_t>(n);
    return QX_OK;
}

QX_Status QX_PE_GetBufferWritePointer(QX_PE_Context context, QX_PE_DataBuffer buffer, uint32_t* length,
                                      void** pointer) {
    if (!PE_ContextValid(context) || !buffer || !buffer->cbuf || !length || !pointer)
        return QX_ERR_BAD_ARGUMENT;
    // Any ring-layer failure becomes QX_ERR_FAILED; on success the ring layer has filled length
    // and pointer.
    return QX_CC_CBuf_GetWriteArea(buffer->cbuf, length, pointer) == QX_OK ? QX_OK : QX_ERR_FAILED;
}

QX_Status QX_PE_WriteBuffer(QX_PE_Context context, QX_PE_DataBuffer buffer, const void* data,
                            uint32_t length) {
    if (!PE_ContextValid(context) || !buffer || !buffer->cbuf) return QX_ERR_BAD_ARGUMENT;
    int32_t space = QX_CC_CBuf_GetFreeSpace(buffer->cbuf);
    // A negative free-space value is returned as the status itself.
    if (space < 0) return space;
    // The write is all or nothing: with 100 bytes free and length 120 nothing is written, written
    // is unchanged and QX_ERR_OUT_OF_RANGE is returned.
    if (static_cast<uint32_t>(space) < length) return QX_ERR_OUT_OF_RANGE;
    uint32_t n = length;
    if (data) {
        if (QX_CC_CBuf_Write(buffer->cbuf, &n, data) != QX_OK) return QX_ERR_FAILED;
        // A short copy returns QX_ERR_OUT_OF_RANGE before written is updated.
        if (n != length) return QX_ERR_OUT_OF_RANGE;
        buffer->written += n;
        return QX_OK;
    }
    // With data NULL, the length bytes the caller already placed at the write pointer are
    // committed instead of copied.
    QX_Status st = QX_CC_CBuf_CommitWrite(buffer->cbuf, &n);
    // On QX_ERR_OUT_OF_RANGE the count n returned by the commit is still added, so written follows
    // what the commit reports.
    if (st == QX_OK || st == QX_ERR_OUT_OF_RANGE) buffer->written += n;
    return st;
}

QX_Status QX_PE_DestroyDataBuffer(QX_PE_Context context, QX_PE_DataBuffer buffer) {
    if (!PE_ContextValid(context) || !buffer || !buffer->cbuf) return QX_ERR_BAD_ARGUMENT;
    // The engine's buffer goes first: when that fails the record stays whole
    // (ring included) and the destroy can be tried again.
    buffer->remoteHandle = context->remoteHandle;
    // Destroy order is the engine first. A failure here returns with the record and ring intact,
    // so the destroy can be repeated.
    QX_Status st = record_call(QX_PE_RPC_BUFFER_DESTROY, buffer);
    if (st != QX_OK) return st;
    // Once the engine's half is gone, a ring failure returns QX_ERR_FAILED without freeing the
    // record.
    if (QX_CC_CBuf_Destroy(&buffer->cbuf) != QX_OK) return QX_ERR_FAILED;
    delete buffer;
    return QX_OK;
}

QX_Status QX_PE_AttachBuffer(QX_PE_Context context, QX_PE_DataBuffer buffer, QX_PE_DataBuffer command) {
    if (!PE_ContextValid(context) || !buffer || !command) return QX_ERR_BAD_ARGUMENT;
    // The block holds the context handle, both engine ids and the result word.
    uint32_t b[4] = {context->remoteHandle, buffer->remoteId, command->remoteId, 0};
    QX_Status st = call(QX_PE_RPC_BUFFER_ATTACH, b, 4);
    // attached is set only after the engine accepts. From then on encode sends the command
    // buffer's token in word 7 of a later destroy.
    if (st == QX_OK) buffer->attached = command;
    return st;
}

QX_Status QX_PE_ResetDataBuffer(QX_PE_Context context, QX_PE_DataBuffer buffer) {
    if (!PE_ContextValid(context) || !buffer) return QX_ERR_BAD_ARGUMENT;
    uint32_t b[3] = {context->remoteHandle, buffer->remoteId, 0};
    QX_Status st = call(QX_PE_RPC_BUFFER_RESET, b, 3);
    // written restarts at 0 only when the engine confirms the reset; the ring itself is not
    // touched here.
    if (st == QX_OK) buffer->written = 0;
    return st;
}

QX_Status QX_PE_BufferCall517(QX_PE_Context context, QX_PE_DataBuffer buffer) {
    if (!PE_ContextValid(context) || !buffer) return QX_ERR_BAD_ARGUMENT;
    uint32_t b[3] = {context->remoteHandle, buffer->remoteId, 0};
    return call(QX_PE_RPC_BUFFER_CALL517, b, 3);
}

QX_Status QX_PE_SetBufferParam518(QX_PE_Context context, QX_PE_DataBuffer buffer, uint32_t a, uint32_t b) {
    // From this call on, a bad context yields QX_ERR_HANDLE, while a missing buffer still yields
    // QX_ERR_BAD_ARGUMENT.
    if (!PE_ContextValid(context)) return QX_ERR_HANDLE;
    if (!buffer) return QX_ERR_BAD_ARGUMENT;
    uint32_t w[5] = {context->remoteHandle, buffer->remoteId, a, b, 0};
    return call(QX_PE_RPC_BUFFER_SET_PARAM, w, 5);
}

QX_Status QX_PE_GetBufferParam519(QX_PE_Context context, QX_PE_DataBuffer buffer, uint32_t* a, uint32_t* b) {
    if (!PE_ContextValid(context)) return QX_ERR_HANDLE;
    if (!buffer || !a || !b) return QX_ERR_BAD_ARGUMENT;
    uint32_t w[5] = {context->remoteHandle, buffer->remoteId, 0, 0, 0};
    // The outputs come back in reply words 2 and 3 and stay untouched on failure.
    QX_Status st = call(QX_PE_RPC_BUFFER_GET_PARAM, w, 5);
    if (st == QX_OK) {
        *a = w[2];
        *b = w[3];
    }
    return st;
}

QX_Status QX_PE_BufferCall521(QX_PE_Context context, QX_PE_DataBuffer buffer, QX_PE_DataBuffer other) {
    if (!PE_ContextValid(context)) return QX_ERR_HANDLE;
    if (!buffer || !other) return QX_ERR_BAD_ARGUMENT;
    uint32_t w[4] = {context->remoteHandle, buffer->remoteId, other->remoteId, 0};
    return call(QX_PE_RPC_BUFFER_CALL521, w, 4);
}

QX_Status QX_PE_BufferCall526(QX_PE_Context context, uint32_t instanceId, const uint8_t params[50],
                              QX_PE_DataBuffer buffer, uint32_t value, uint32_t* out) {
    if (!PE_ContextValid(context)) return QX_ERR_HANDLE;
    if (!params || !buffer) return QX_ERR_BAD_ARGUMENT;
    // Block layout: handle, buffer id, value, 13 words packed from params, instance id in word 16,
    // output in word 17, result in word 18.
    uint32_t w[19] = {};
    w[0] = context->remoteHandle;
    w[1] = buffer->remoteId;
    w[2] = value;
    // The 50 bytes are padded with zeros to 52, so the 13th word carries bytes 48 and 49 in its
    // low half. Words are read little-endian whatever the host order.
    uint8_t bytes[52] = {};
    std::memcpy(bytes, params, 50);
    for (unsigned i = 0; i < 13; ++i) w[3 + i] = qx::get_le32(bytes + 4 * i);
    w[16] = instanceId;
    QX_Status st = call(QX_PE_RPC_BUFFER_CALL526, w, 19);
    // out is optional; it is written only when the call succeeds.
    if (st == QX_OK && out) *out = w[17];
    return st;
}

QX_Status QX_PE_BufferCall527(QX_PE_Context context, uint32_t a, uint32_t b) {
    if (!PE_ContextValid(context)) return QX_ERR_HANDLE;
    // No buffer is involved; a and b go to the engine as given.
    uint32_t w[4] = {context->remoteHandle, a, b, 0};
    return call(QX_PE_RPC_BUFFER_CALL527, w, 4);
}

QX_Status QX_PE_BufferCall528(QX_PE_Context context, uint32_t a, uint32_t b, uint32_t c) {
    if (!PE_ContextValid(context)) return QX_ERR_HANDLE;
    uint32_t w[5] = {context->remoteHandle, a, b, c, 0};
    return call(QX_PE_RPC_BUFFER_CALL528, w, 5);
}

// --- read buffers -------------------------------------------------------------------

QX_Status QX_PE_CreateReadBuffer(QX_PE_Context context, uint32_t size, QX_PE_ReadBuf* out) {
    // For read buffers the order is reversed: this CPU creates the consumer ring first, with an id
    // chosen by the ring layer, then tells the engine that id in word 3.
    if (!PE_ContextValid(context)) return QX_ERR_HANDLE;
    if (!out) return QX_ERR_BAD_ARGUMENT;
    *out = nullptr;
    auto* r = new (std::nothrow) QX_PE_ReadBufRecord();
    if (!r) return QX_ERR_NO_MEMORY;
    r->remoteHandle = context->remoteHandle;
    r->size = size;
    r->token = PE_NewToken();
    uint32_t id = kNewRing;
    QX_Status st = QX_CC_CBuf_Create(&r->cbuf, &id, QX_CC_CBUF_CONSUMER, size, size >> 2, QX_PE_CBUF_FLAGS);
    if (st != QX_OK) {
        delete r;
        return st;
    }
    r->cbufId = id;
    st = record_call(QX_PE_RPC_READ_BUFFER_CREATE, r);
    if (st != QX_OK) {
        // The ring is undone when the engine refuses, so no ring is left without a record.
        QX_CC_CBuf_Destroy(&r->cbuf);  // the engine has no buffer to go with the ring
        delete r;
        return st;
    }
    *out = r;
    return QX_OK;
}

QX_Status QX_PE_GetBufferReadPointer(QX_PE_Context context, QX_PE_ReadBuf buffer, uint32_t* length,
                                     void** pointer) {
    if (!PE_ContextValid(context) || !buffer) return QX_ERR_HANDLE;
    if (!length || !pointer) return QX_ERR_BAD_ARGUMENT;
    // The ring layer's status is returned unchanged.
    return QX_CC_CBuf_GetReadArea(buffer->cbuf, length, pointer);
}

QX_Status QX_PE_GetBufferDataSize(QX_PE_Context context, QX_PE_ReadBuf buffer, uint32_t* out) {
    if (!PE_ContextValid(context) || !buffer) return QX_ERR_HANDLE;
    if (!out) return QX_ERR_BAD_ARGUMENT;
    int32_t n = QX_CC_CBuf_GetDataSize(buffer->cbuf);
    // A negative count from the ring layer is returned as the status.
    if (n < 0) return n;
    *out = static_cast<uint32_t>(n);
    return QX_OK;
}

QX_Status QX_PE_GetBufferReadOffset(QX_PE_Context context, QX_PE_ReadBuf buffer, uint32_t* out) {
    if (!PE_ContextValid(context) || !buffer) return QX_ERR_HANDLE;
    if (!out) return QX_ERR_BAD_ARGUMENT;
    *out = QX_CC_CBuf_GetReadOffset(buffer->cbuf);
    return QX_OK;
}

QX_Status QX_PE_ReadBuffer(QX_PE_Context context, QX_PE_ReadBuf buffer, void* out, uint32_t length) {
    if (!PE_ContextValid(context) || !buffer) return QX_ERR_HANDLE;
    uint32_t n = length;
    void* area = nullptr;
    // The contiguous readable area must hold at least length bytes: with 64 readable and length
    // 100 the call returns QX_ERR_FAILED and consumes nothing.
    QX_Status st = QX_CC_CBuf_GetReadArea(buffer->cbuf, &n, &area);
    if (st != QX_OK) return st;
    if (n < length) return QX_ERR_FAILED;
    n = length;
    if (out) {
        st = QX_CC_CBuf_Read(buffer->cbuf, &n, out);
        if (st != QX_OK) return st;
        return n == length ? QX_OK : QX_ERR_FAILED;
    }
    // With out NULL, length bytes the caller already read in place are consumed.
    return QX_CC_CBuf_ConsumeRead(buffer->cbuf, &n);
}

QX_Status QX_PE_DestroyReadBuffer(QX_PE_Context context, QX_PE_ReadBuf buffer) {
    if (!PE_ContextValid(context) || !buffer) return QX_ERR_HANDLE;
    buffer->remoteHandle = context->remoteHandle;
    // As for data buffers, the engine's buffer goes first; a failure keeps the record and its ring
    // for a retry.
    QX_Status st = record_call(QX_PE_RPC_READ_BUFFER_DESTROY, buffer);
    if (st != QX_OK) return st;
    st = QX_CC_CBuf_Destroy(&buffer->cbuf);
    if (st != QX_OK) return st;
    delete buffer;
    return QX_OK;
}
