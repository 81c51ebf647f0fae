// Client of the presentation engine, the media and display firmware of the
// second CPU (remote-call service QX_PE_SERVICE_ID).
//
// Every request travels as one remote call carrying a block of 32-bit words
// (PE_AgentRpcCall). The process has one context (QX_PE_Init shares it, the
// last QX_PE_Close closes it); events of the engine come through an event
// channel whose thread calls the callbacks registered per event id; bulk data
// travels through data buffers (circular buffers in shared memory).
//
// Families of calls (id = family << 8 | index): 0x0 global, 0x1 image decoder,
// 0x2 data buffers, 0x3 instances, 0x4 streams, 0x5 display planes, 0x6
// outputs, 0x7 event subscription. A family module builds its block, calls
// PE_AgentRpcCall and maps the outcome with PE_CallResult.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "multicpu/qx_cc.h"
#include "multicpu/qx_cc_cbuf.h"
#include "osal/qx_osal.h"

// ---------------------------------------------------------------------------
// Codes

#define QX_PE_SERVICE_ID 0x10001u

#define QX_PE_OK_DELIVERED ((QX_Status)0x80c00000u)   // transport status: the engine answered, status 0
#define QX_PE_ERR_TRANSPORT ((QX_Status)0x80c00001u)  // transport status: the remote call failed
#define QX_PE_ERR_CALLBACKS_FULL ((QX_Status)0x80c00006u)
#define QX_PE_ERR_CALLBACK_NOT_FOUND ((QX_Status)0x80c00007u)
#define QX_PE_ERR_BAD_EVENT ((QX_Status)0x80c00008u)

#define QX_PE_MAX_WORDS 63u  // words of one call block
#define QX_PE_RPC_TIMEOUT_NS 400000000000ull
#define QX_PE_CONTEXT_MAGIC 0x71693993u
#define QX_PE_MAX_INSTANCES 64u
#define QX_PE_MAX_EVENTS 64u
#define QX_PE_EVENT_SLOTS 16u
#define QX_PE_REFCOUNT_MAX 255u

// Rectangle of the presentation engine (planes, rectangle commands, stream
// calls); in a call block it takes two words: x | y << 16, then
// width | height << 16.
typedef struct QX_PE_Rect {
    uint16_t x;
    uint16_t y;
    uint16_t width;
    uint16_t height;
} QX_PE_Rect;

// Call ids of the global family and of event subscription.
typedef uint16_t QX_PE_RPC_ID;
#define QX_PE_RPC_GLOBAL1 1u
#define QX_PE_RPC_GLOBAL2 2u
#define QX_PE_RPC_GLOBAL3 3u
#define QX_PE_RPC_GLOBAL4 4u
#define QX_PE_RPC_GLOBAL5 5u
#define QX_PE_RPC_GLOBAL6 6u
#define QX_PE_RPC_OPEN 7u
#define QX_PE_RPC_CLOSE 8u
#define QX_PE_RPC_GET_VERSION 13u
#define QX_PE_RPC_GLOBAL17 17u
#define QX_PE_RPC_GLOBAL18 18u
#define QX_PE_RPC_GLOBAL23 23u
#define QX_PE_RPC_GLOBAL24 24u
#define QX_PE_RPC_GLOBAL25 25u
#define QX_PE_RPC_GLOBAL26 26u
#define QX_PE_RPC_GLOBAL27 27u
#define QX_PE_RPC_GLOBAL29 29u
#define QX_PE_RPC_GLOBAL30 30u
#define QX_PE_RPC_GLOBAL31 31u
#define QX_PE_RPC_GLOBAL32 32u
#define QX_PE_RPC_ACK_EVENT1 33u
#define QX_PE_RPC_ACK_EVENT11 34u
#define QX_PE_RPC_EVENT_SUBSCRIBE 1794u
#define QX_PE_RPC_EVENT_UNSUBSCRIBE 1795u

// Data-buffer family.
#define QX_PE_RPC_BUFFER_CREATE 513u
#define QX_PE_RPC_BUFFER_ATTACH 514u
#define QX_PE_RPC_BUFFER_DESTROY 515u
#define QX_PE_RPC_BUFFER_RESET 516u
#define QX_PE_RPC_BUFFER_CALL517 517u
#define QX_PE_RPC_BUFFER_SET_PARAM 518u
#define QX_PE_RPC_BUFFER_GET_PARAM 519u
#define QX_PE_RPC_READ_BUFFER_CREATE 520u
#define QX_PE_RPC_BUFFER_CALL521 521u
#define QX_PE_RPC_READ_BUFFER_DESTROY 522u
#define QX_PE_RPC_BUFFER_CALL526 526u
#define QX_PE_RPC_BUFFER_CALL527 527u
#define QX_PE_RPC_BUFFER_CALL528 528u

// Events.
#define QX_PE_EVENT_SYNC 0x54378791u          // bytes 0x91 0x87 0x37 0x54 ahead of every frame
#define QX_PE_EVENT_CHANNEL_STOP 0xe000f001u  // param2 of the message that ends the event thread
#define QX_PE_EVENT_FRAME_HEADER 12u          // sync, instance id, event id, payload length
#define QX_PE_EVENT_MAX_PAYLOAD 4096u
#define QX_PE_EVENT_ACK1 1u          // acknowledged with QX_PE_RPC_ACK_EVENT1
#define QX_PE_EVENT_ACK11 11u        // acknowledged with QX_PE_RPC_ACK_EVENT11
#define QX_PE_EVENT_PAIR 48u         // the callback gets a QX_PE_EventPair
#define QX_PE_EVENT_GFX 51u          // only the first matching slot is called
#define QX_PE_EVENT_IMGDEC_BASE 60u  // image decoder events 60..63

// Event channel shape.
#define QX_PE_EVENT_QUEUE_DEPTH 300
#define QX_PE_EVENT_BUFFER_SIZE 20480u
#define QX_PE_EVENT_BUFFER_MIRROR 5120u
#define QX_PE_CBUF_FLAGS (QX_CC_CBUF_ALIGN64 | QX_CC_CBUF_NOTIFY_MSGQ)

// ---------------------------------------------------------------------------
// Records

// int (event id, payload, user argument); the result is not used. Runs on the
// event thread; must not call QX_PE_Close.
typedef int (*QX_PE_EventCallback)(uint32_t eventId, void* payload, void* user);

// What the callback of event 48 receives instead of the payload.
typedef struct QX_PE_EventPair {
    uint32_t first;  // payload word 0
    void* rest;      // payload from byte 4 on
} QX_PE_EventPair;

typedef struct QX_PE_EventSlot {
    uint32_t reserved[2];          // never set by this client
    QX_PE_EventCallback callback;  // NULL: free slot
    void* user;
    uint8_t filterOn;
    int32_t filterInstance;
} QX_PE_EventSlot;

struct PE_ContextPrivate;  // pe_agent.cpp: what the event thread and removals share

typedef struct QX_PE_ContextRecord {
    uint32_t magic;                        // QX_PE_CONTEXT_MAGIC while valid
    uint32_t remoteHandle;                 // from QX_PE_RPC_OPEN
    void* instances[QX_PE_MAX_INSTANCES];  // instance records; NULL marks a free entry
    QX_PE_EventSlot events[QX_PE_MAX_EVENTS][QX_PE_EVENT_SLOTS];
    uint32_t eventQueueId;
    uint32_t eventBufferId;
    uint8_t subscribed[QX_PE_MAX_EVENTS];
    QX_OSAL_Sem lock;  // binary lock around events and subscribed
    uint32_t mainStreamInstance;
    uint32_t mainStreamHandle;
    // The context's address as the engine knows it: a non-zero 32-bit cookie
    // sent in subscriptions and CLOSE and echoed in event messages.
    uint32_t token;
    struct PE_ContextPrivate* priv;
} QX_PE_ContextRecord;
typedef QX_PE_ContextRecord* QX_PE_Context;

// A buffer this CPU writes and the engine reads. Its nine words are the block
// of calls 513 and 515; in the block the handle, the own address and the
// attached buffer travel as 32-bit tokens (ring id, cookie) or 0.
typedef struct QX_PE_DataBufferRecord {
    uint32_t remoteHandle;                    // 0
    QX_CC_CBuf cbuf;                          // 1: producer side; NULL before the ring is open
    uint32_t size;                            // 2
    uint32_t cbufId;                          // 3: QX_CC_SERVICE_NEW in 513, then the ring's id
    uint32_t remoteId;                        // 4: the engine's id of the buffer (other calls send it)
    uint32_t written;                         // 5: bytes committed since creation or the last reset
    uint32_t token;                           // 6: the record's own address as the engine knows it
    struct QX_PE_DataBufferRecord* attached;  // 7: the command buffer, or NULL
    uint32_t result;                          // 8: of the last create or destroy call
} QX_PE_DataBufferRecord;
typedef QX_PE_DataBufferRecord* QX_PE_DataBuffer;
#define QX_PE_DATABUFFER_WORDS 9u

// A buffer the engine writes and this CPU reads (block of calls 520, 522).
typedef struct QX_PE_ReadBufRecord {
    uint32_t remoteHandle;  // 0
    QX_CC_CBuf cbuf;        // 1: consumer side
    uint32_t size;          // 2
    uint32_t cbufId;        // 3
    uint32_t remoteId;      // 4
    uint32_t token;         // 5
    uint32_t result;        // 6
} QX_PE_ReadBufRecord;
typedef QX_PE_ReadBufRecord* QX_PE_ReadBuf;
#define QX_PE_READBUFFER_WORDS 7u

// ---------------------------------------------------------------------------
// Call convention

// Sends `count` words of block to the engine under call id and service, and
// copies the reply back over the block. *transport: QX_PE_OK_DELIVERED | the
// remote-call status when the engine answered, QX_PE_ERR_TRANSPORT when the
// call failed. Returns 0, QX_ERR_BAD_ARGUMENT (null pointers, count above 63),
// the remote-call layer's error, QX_ERR_FAILED (a non-zero reply status) or
// QX_ERR_BAD_MESSAGE (a reply shorter than the block; transport then reads
// QX_PE_ERR_TRANSPORT). The block is untouched unless 0 is returned.
QX_Status PE_AgentRpcCall(uint16_t callId, uint32_t serviceId, uint32_t* transport, uint32_t* block,
                          uint8_t count);

// The usual ending of a wrapper: the transport status when it is not
// QX_PE_OK_DELIVERED, else the block's last word (the engine's result).
QX_Status PE_CallResult(QX_Status rc, uint32_t transport, const uint32_t* block, uint8_t count);

// A context carrying its magic.
int PE_ContextValid(QX_PE_Context ctx);

// A process-wide cookie for a record whose address must cross to the engine
// and come back; never 0.
uint32_t PE_NewToken(void);

// ---------------------------------------------------------------------------
// Context

QX_Status QX_PE_Init(QX_PE_Context* out);
QX_Status QX_PE_Close(QX_PE_Context context);
void QX_PE_PrintError(uint32_t status);

QX_Status PE_ContextAlloc(QX_PE_Context* out, uint32_t remoteHandle);
void PE_ContextFree(QX_PE_Context context);

QX_Status QX_PE_Noop(uint32_t a, uint32_t b, uint32_t c);

// Global calls.
QX_Status QX_PE_GlobalCall1(QX_PE_Context ctx, uint32_t value);
QX_Status QX_PE_GlobalCall2(QX_PE_Context ctx, uint32_t key, uint8_t out[8]);
QX_Status QX_PE_GlobalCall3(QX_PE_Context ctx, uint32_t key, uint8_t out[6]);
QX_Status QX_PE_GlobalCall4(QX_PE_Context ctx, uint32_t key, uint8_t out[9]);
QX_Status QX_PE_GlobalCall5(QX_PE_Context ctx, uint8_t value);
QX_Status QX_PE_GlobalCall6(QX_PE_Context ctx, uint8_t* out);
QX_Status QX_PE_GetVersion(uint32_t* out);
QX_Status QX_PE_GlobalCall17(QX_PE_Context ctx, uint32_t value);
// decoder: an image decoder handle (its remote id and magic are read) or NULL.
QX_Status QX_PE_GlobalCall18(QX_PE_Context ctx, void* decoder, uint32_t* out);
QX_Status QX_PE_GlobalCall23(void);
QX_Status QX_PE_GlobalCall24(void);
QX_Status QX_PE_GlobalCall25(QX_PE_Context ctx, uint32_t* out);
QX_Status QX_PE_GlobalCall26(QX_PE_Context ctx, uint32_t* out);
QX_Status QX_PE_GlobalCall27(void);
QX_Status QX_PE_GlobalCall29(uint32_t* out);
QX_Status QX_PE_GlobalCall30(uint32_t* out);
QX_Status QX_PE_GlobalCall31(QX_PE_Context ctx, uint32_t record[5]);
QX_Status QX_PE_GlobalCall32(QX_PE_Context ctx, uint32_t* out);

// ---------------------------------------------------------------------------
// Event channel and callbacks

QX_Status PE_EventChannelOpen(uint32_t* audioServiceId, uint32_t* eventQueueId, uint32_t* eventBufferId);
QX_Status PE_EventChannelClose(void);
void* PE_EventThread(void* unused);

// filter: NULL for every instance, else the one instance id (-1 stops the
// program: on the wire it means "no filter").
QX_Status QX_PE_RegisterEventCallback(QX_PE_Context context, uint32_t eventId, QX_PE_EventCallback callback,
                                      void* user, const int32_t* filter);
// Removes the first slot holding callback. Returns once a call of it that is
// running on the event thread has ended (unless called on the event thread),
// so its user argument may be freed afterwards.
QX_Status QX_PE_UnregisterEventCallback(QX_PE_Context context, uint32_t eventId,
                                        QX_PE_EventCallback callback);
// The same, for the slot of callback registered with this filter (NULL: the
// unfiltered one): one handler may serve several instances.
QX_Status QX_PE_UnregisterEventCallback(QX_PE_Context context, uint32_t eventId, QX_PE_EventCallback callback,
                                        const int32_t* filter);

// For the families whose subscriptions name a source object (the image
// decoder gives its remote id): the same as the two calls above, with that
// source object in word 2 of QX_PE_RPC_EVENT_SUBSCRIBE / _UNSUBSCRIBE. Each
// (event id, source object) is subscribed with its first slot and withdrawn
// with its last; a slot of a source object other than 0 is called only for
// frames whose instance id is that object. A registration finding the row
// full subscribes nothing. Removal finds the slot of callback and source.
// Register returns QX_ERR_BAD_ARGUMENT for a bad context, Unregister too.
QX_Status PE_RegisterEventSource(QX_PE_Context context, uint32_t sourceObject, uint32_t eventId,
                                 QX_PE_EventCallback callback, void* user, const int32_t* filter);
QX_Status PE_UnregisterEventSource(QX_PE_Context context, uint32_t sourceObject, uint32_t eventId,
                                   QX_PE_EventCallback callback, const int32_t* filter, int matchFilter);

// Counters of the event thread (for diagnostics and tests).
typedef struct QX_PE_EventStats {
    uint32_t messages;       // messages received
    uint32_t frames;         // frames read
    uint32_t served;         // frames given to the callback table
    uint32_t dropped;        // frames or messages dropped (id >= 64, another context, no frame)
    uint32_t oversized;      // frames whose payload was above 4,096 bytes (skipped)
    uint32_t syncSkipped;    // bytes passed over before a sync
    uint32_t receiveErrors;  // failed receives and frame reads
} QX_PE_EventStats;
void PE_GetEventStats(QX_PE_EventStats* out);

// ---------------------------------------------------------------------------
// Data buffers (this CPU writes, the engine reads)

QX_Status QX_PE_CreateDataBuffer(QX_PE_Context context, uint32_t size, QX_PE_DataBuffer* out);
QX_Status QX_PE_GetBufferSpace(QX_PE_Context context, QX_PE_DataBuffer buffer, uint32_t* freeBytes);
QX_Status QX_PE_GetBufferWritePointer(QX_PE_Context context, QX_PE_DataBuffer buffer, uint32_t* length,
                                      void** pointer);
// data NULL: commits length bytes the caller placed at the write pointer.
QX_Status QX_PE_WriteBuffer(QX_PE_Context context, QX_PE_DataBuffer buffer, const void* data,
                            uint32_t length);
QX_Status QX_PE_DestroyDataBuffer(QX_PE_Context context, QX_PE_DataBuffer buffer);

QX_Status QX_PE_AttachBuffer(QX_PE_Context context, QX_PE_DataBuffer buffer, QX_PE_DataBuffer command);
QX_Status QX_PE_ResetDataBuffer(QX_PE_Context context, QX_PE_DataBuffer buffer);
QX_Status QX_PE_BufferCall517(QX_PE_Context context, QX_PE_DataBuffer buffer);
QX_Status QX_PE_SetBufferParam518(QX_PE_Context context, QX_PE_DataBuffer buffer, uint32_t a, uint32_t b);
QX_Status QX_PE_GetBufferParam519(QX_PE_Context context, QX_PE_DataBuffer buffer, uint32_t* a, uint32_t* b);
QX_Status QX_PE_BufferCall521(QX_PE_Context context, QX_PE_DataBuffer buffer, QX_PE_DataBuffer other);
QX_Status QX_PE_BufferCall526(QX_PE_Context context, uint32_t instanceId, const uint8_t params[50],
                              QX_PE_DataBuffer buffer, uint32_t value, uint32_t* out);
QX_Status QX_PE_BufferCall527(QX_PE_Context context, uint32_t a, uint32_t b);
QX_Status QX_PE_BufferCall528(QX_PE_Context context, uint32_t a, uint32_t b, uint32_t c);

// Read buffers (the engine writes, this CPU reads)
QX_Status QX_PE_CreateReadBuffer(QX_PE_Context context, uint32_t size, QX_PE_ReadBuf* out);
QX_Status QX_PE_GetBufferReadPointer(QX_PE_Context context, QX_PE_ReadBuf buffer, uint32_t* length,
                                     void** pointer);
QX_Status QX_PE_GetBufferDataSize(QX_PE_Context context, QX_PE_ReadBuf buffer, uint32_t* out);
QX_Status QX_PE_GetBufferReadOffset(QX_PE_Context context, QX_PE_ReadBuf buffer, uint32_t* out);
// out NULL: consumes length bytes the caller read in place.
QX_Status QX_PE_ReadBuffer(QX_PE_Context context, QX_PE_ReadBuf buffer, void* out, uint32_t length);
QX_Status QX_PE_DestroyReadBuffer(QX_PE_Context context, QX_PE_ReadBuf buffer);
