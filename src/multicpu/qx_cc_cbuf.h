// Circular buffers in shared memory (QX_CC_CBuf): a byte ring with one
// producer and one consumer, usually on different CPUs, paired under a global
// buffer id by the circular-buffer registry (service 259 of the second CPU;
// the same protocol is served by the shared-object registry below). Each party
// writes only its own offset in the shared header; one byte of the ring always
// stays free, so equal offsets mean empty. An optional mirror area after the
// ring lets either side see a wrapped region as one piece.
//
// Buffer block (u32 little-endian words): 0 data offset (24; with
// QX_CC_CBUF_ALIGN64 the first 64-byte boundary after the header, 25..88),
// 4 read offset (the consumer's), 8 write offset (the producer's), 12 ring
// size, 16 mirror size, 20 flags; the ring at the data offset, the mirror
// right after it.
#pragma once

#include <stdint.h>

#include "multicpu/qx_cc.h"
#include "multicpu/qx_cc_shm.h"

#define QX_CC_CBUF_CONSUMER 1
#define QX_CC_CBUF_PRODUCER 2

#define QX_CC_CBUF_ALIGN64         0x1u
#define QX_CC_CBUF_NOTIFY_MSGQ     0x2u
#define QX_CC_CBUF_PRIVATE_BUFFER  0x4u

#define QX_CC_CBUF_HEADER_SIZE   24u
#define QX_CC_CBUF_NOTIFY_DEPTH  20
#define QX_CC_CBUF_TIMEOUT_NS    20000000000ull

// Functions of the registry protocol.
#define QX_CC_REG_FN_OPEN        1u
#define QX_CC_REG_FN_CLOSE       2u
#define QX_CC_REG_FN_SET_NOTIFY  3u
#define QX_CC_REG_FN_GET_NOTIFY  4u
#define QX_CC_REG_FN_ATTACH      5u

typedef struct QX_CC_CBufObject* QX_CC_CBuf;

// The first three header words, as named by the protocol.
typedef struct QX_CC_CBufHeader {
    uint32_t dataOffset;
    uint32_t readOffset;
    uint32_t writeOffset;
} QX_CC_CBufHeader;
static_assert(sizeof(QX_CC_CBufHeader) == 12 && offsetof(QX_CC_CBufHeader, readOffset) == 4 &&
              offsetof(QX_CC_CBufHeader, writeOffset) == 8);

// Opens this side of buffer *id (QX_CC_SERVICE_NEW for a new one, whose id
// comes back in *id). The first party fixes size, mirror and flags; the
// second gets them from the registry. QX_ERR_BAD_ARGUMENT for null pointers or
// a role other than the two; the registry's result, QX_ERR_BAD_MESSAGE for a
// reply of the wrong shape or a block that does not fit the window.
QX_Status QX_CC_CBuf_Create(QX_CC_CBuf* out, uint32_t* id, int role, uint32_t size, uint32_t mirror,
                            uint32_t flags);
// Closes this side; the handle is kept when the registry refuses.
QX_Status QX_CC_CBuf_Destroy(QX_CC_CBuf* cbuf);

// The data operations cut *length to what fits (a shortfall is not an
// error), answer QX_ERR_ACCESS_DENIED for the other role's operations,
// QX_ERR_BAD_ARGUMENT for null pointers and QX_ERR_OUT_OF_RANGE when an
// offset in the header is not below the ring's size.
QX_Status QX_CC_CBuf_GetWriteArea(QX_CC_CBuf cbuf, uint32_t* length, void** area);
QX_Status QX_CC_CBuf_CommitWrite(QX_CC_CBuf cbuf, uint32_t* length);
QX_Status QX_CC_CBuf_Write(QX_CC_CBuf cbuf, uint32_t* length, const void* data);
QX_Status QX_CC_CBuf_GetReadArea(QX_CC_CBuf cbuf, uint32_t* length, void** area);
QX_Status QX_CC_CBuf_ConsumeRead(QX_CC_CBuf cbuf, uint32_t* length);
QX_Status QX_CC_CBuf_Read(QX_CC_CBuf cbuf, uint32_t* length, void* out);

// Byte counts, or QX_ERR_OUT_OF_RANGE for offsets that are not below the
// size. A null handle (and for the contiguous ones the wrong role) stops the
// program through t_Assert.
int32_t QX_CC_CBuf_GetFreeSpace(QX_CC_CBuf cbuf);
int32_t QX_CC_CBuf_GetDataSize(QX_CC_CBuf cbuf);
int32_t QX_CC_CBuf_GetContiguousFree(QX_CC_CBuf cbuf);
int32_t QX_CC_CBuf_GetContiguousData(QX_CC_CBuf cbuf);

// Wake-ups through the consumer's notification queue (QX_CC_CBUF_NOTIFY_MSGQ):
// QX_ERR_ACCESS_DENIED for the other role, QX_ERR_NOT_READY when the buffer
// has no queue or the consumer has not told its address yet.
QX_Status QX_CC_CBuf_Notify(QX_CC_CBuf cbuf);
QX_Status QX_CC_CBuf_WaitNotify(QX_CC_CBuf cbuf);
QX_Status QX_CC_CBuf_TimedWaitNotify(QX_CC_CBuf cbuf, uint32_t timeoutMs);

QX_Status QX_CC_CBuf_Reset(QX_CC_CBuf cbuf);
QX_Status QX_CC_CBuf_Discard(QX_CC_CBuf cbuf);

int QX_CC_CBuf_GetRole(QX_CC_CBuf cbuf);
uint32_t QX_CC_CBuf_GetId(QX_CC_CBuf cbuf);
uint32_t QX_CC_CBuf_GetSize(QX_CC_CBuf cbuf);
uint32_t QX_CC_CBuf_GetMirrorSize(QX_CC_CBuf cbuf);
void* QX_CC_CBuf_GetHeader(QX_CC_CBuf cbuf);
void* QX_CC_CBuf_GetData(QX_CC_CBuf cbuf);
uint32_t QX_CC_CBuf_GetReadOffset(QX_CC_CBuf cbuf);
uint32_t QX_CC_CBuf_GetWriteOffset(QX_CC_CBuf cbuf);
volatile uint32_t* QX_CC_CBuf_GetReadOffsetPtr(QX_CC_CBuf cbuf);
volatile uint32_t* QX_CC_CBuf_GetWriteOffsetPtr(QX_CC_CBuf cbuf);
QX_Status QX_CC_CBuf_SetReadOffset(QX_CC_CBuf cbuf, uint32_t offset);
QX_Status QX_CC_CBuf_SetWriteOffset(QX_CC_CBuf cbuf, uint32_t offset);

// A buffer block of 24 + size + mirror bytes (64 more with ALIGN64), zeroed,
// its header written: from the heap with QX_CC_CBUF_PRIVATE_BUFFER (handle 0),
// otherwise a block of the window. QX_ERR_NO_MEMORY (block cleared) when none.
QX_Status QX_CC_Reg_AllocBuffer(void** block, QX_CC_ShmHandle* handle, uint32_t size, uint32_t mirror,
                                uint32_t flags);
// Frees such a block (a window block through the allocator) and clears *block.
QX_Status QX_CC_Reg_FreeBuffer(void** block, QX_CC_ShmHandle* handle);

// --- the shared-object registry (the server side of the same protocol) ----------

QX_Status QX_CC_Reg_Open(uint32_t* id, int role, uint32_t* size, uint32_t* mirror, uint32_t* flags,
                         uint32_t* party, void** block, QX_CC_ShmHandle* handle, uint32_t* notify);
QX_Status QX_CC_Reg_Close(uint32_t id, int role, uint32_t party);
QX_Status QX_CC_Reg_SetNotify(uint32_t id, int role, uint32_t party, const uint32_t* address);
QX_Status QX_CC_Reg_GetNotify(uint32_t id, int role, uint32_t party, uint32_t* address);
QX_Status QX_CC_Reg_Attach(uint32_t id, int role, uint32_t party, void* block);

// The registry's functions 1 to 5 for QX_CC_RPC_CreateServer.
extern const QX_CC_RpcFuncEntry QX_CC_Reg_FuncTable[];
