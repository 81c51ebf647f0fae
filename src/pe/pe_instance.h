// Instances of the presentation engine (call family 0x3): the engine's
// objects that consume one data buffer of this client. Besides remote calls
// an instance takes commands in band: 56-byte records written into the
// command buffer attached to its data buffer, each stamped with the data
// position (the data buffer's written count) at which it applies. Commands
// wait in a queue of 16 per instance, in the order they were queued, until
// the command buffer has room.
//
// A NULL or foreign context gives QX_ERR_HANDLE, an instance id the context
// does not hold QX_ERR_BAD_ARGUMENT, an instance without a command buffer
// QX_ERR_FAILED. A remote call that fails returns the transport status or the
// engine's result as it stands.
#pragma once

#include <stdint.h>

#include "pe/pe_agent.h"

#define QX_PE_COMMAND_SIZE 56u
#define QX_PE_COMMAND_SLOTS 16u
#define QX_PE_FLUSH_LIMIT_NS 16000000000ull
#define QX_PE_DESTROY_WAIT_NS QX_PE_FLUSH_LIMIT_NS  // for the holds on an instance record

#define QX_PE_RPC_INSTANCE_CREATE 769u
#define QX_PE_RPC_INSTANCE_DESTROY 770u
#define QX_PE_RPC_INSTANCE_FLUSH 788u
#define QX_PE_RPC_INSTANCE_REWIND 795u
#define QX_PE_RPC_STREAM_INSTANCE 1065u
#define QX_PE_RPC_COMMAND_WORD 1075u

// One instance as this client keeps it (an entry of the context's table).
typedef struct PE_InstanceRecord {
    uint32_t id;                // the engine's id
    QX_PE_Context context;
    QX_PE_DataBuffer data;      // or NULL
    QX_PE_DataBuffer command;   // attached to data at creation, or NULL
    QX_OSAL_Sem lock;           // count 1: held while the queue is filled or flushed
    uint8_t queue[QX_PE_COMMAND_SLOTS][QX_PE_COMMAND_SIZE];  // byte 0 == 0: free
    uint8_t head;               // the oldest waiting command
    uint8_t waiting;            // commands waiting, from head on (a ring)
    uint32_t type;
    // Under the instance table's lock: the holds on the record
    // (PE_HoldInstance), and whether QX_PE_DestroyInstance waits for them to
    // go (no new hold is given then).
    uint32_t holds;
    uint8_t closing;
} PE_InstanceRecord;

// --- instances ------------------------------------------------------------------------

// data NULL (then mode must be below 4) or a data buffer of the context. *id
// is written as soon as the engine made the instance, and cleared again when
// the client cannot keep it (QX_ERR_NO_MEMORY, the lock's error, or
// QX_ERR_OUT_OF_RANGE with all 64 entries taken); the engine's instance is
// then destroyed again.
QX_Status QX_PE_CreateInstance(QX_PE_Context ctx, uint32_t type, QX_PE_DataBuffer data, uint32_t mode,
                               uint32_t* id);
// Also clears the context's main stream when it was this instance's. Any
// thread may queue or flush an instance's commands while another destroys
// it: the destroy first waits until the record is not held (no new hold is
// given meanwhile), at most QX_PE_DESTROY_WAIT_NS, and otherwise returns
// QX_ERR_IN_USE with the instance left as it was; so does a destroy of an
// instance that another thread is destroying.
QX_Status QX_PE_DestroyInstance(QX_PE_Context ctx, uint32_t id);
QX_Status QX_PE_SetInstanceParam771(QX_PE_Context ctx, uint32_t id, uint32_t a, uint8_t b, uint32_t c);
QX_Status QX_PE_InstanceCall772(QX_PE_Context ctx, uint32_t id);
QX_Status QX_PE_InstanceCall773(QX_PE_Context ctx, uint32_t id);  // success: the data position becomes 0
QX_Status QX_PE_InstanceCall774(QX_PE_Context ctx, uint32_t id);
QX_Status QX_PE_SetInstanceParam775(QX_PE_Context ctx, uint32_t id, uint32_t a);
QX_Status QX_PE_InstanceCall776(QX_PE_Context ctx, uint32_t id);
QX_Status QX_PE_InstanceCall777(QX_PE_Context ctx, uint32_t id);  // as 773
QX_Status QX_PE_SetInstanceParam778(QX_PE_Context ctx, uint32_t id, uint32_t a);
QX_Status QX_PE_InstanceCall779(QX_PE_Context ctx, uint32_t id);
QX_Status QX_PE_GetInstanceParam780(QX_PE_Context ctx, uint32_t id, uint32_t* out);
QX_Status QX_PE_GetInstanceParam781(QX_PE_Context ctx, uint32_t id, uint32_t* a, uint32_t* b);
QX_Status QX_PE_SetInstanceParam782(QX_PE_Context ctx, uint32_t id, uint32_t a);
QX_Status QX_PE_SetInstanceParam784(QX_PE_Context ctx, uint32_t id, const uint32_t p[2]);  // p may be NULL
QX_Status QX_PE_SetInstanceParam785(QX_PE_Context ctx, uint32_t id, const uint32_t p[2]);
QX_Status QX_PE_GetInstanceParam786(QX_PE_Context ctx, uint32_t id, uint8_t a[8], uint8_t b[8]);
QX_Status QX_PE_SetInstanceParam787(QX_PE_Context ctx, uint32_t id, uint16_t a);
// Engine call 788, then the flush of the instance's queue (0 when the context
// holds no such instance).
QX_Status QX_PE_FlushInstanceCommands(QX_PE_Context ctx, uint32_t id);
QX_Status QX_PE_GetInstanceParam789(QX_PE_Context ctx, uint32_t id, uint16_t* out);
QX_Status QX_PE_GetInstanceParam790(QX_PE_Context ctx, uint32_t id, uint32_t* out);
QX_Status QX_PE_GetInstanceParam791(QX_PE_Context ctx, uint32_t id, uint8_t out[8]);
QX_Status QX_PE_SetInstanceParam792(QX_PE_Context ctx, uint32_t a, uint32_t b);
QX_Status QX_PE_GetInstanceParam793(QX_PE_Context ctx, uint32_t id, uint32_t* out);
QX_Status QX_PE_GetInstanceParam794(QX_PE_Context ctx, uint32_t id, uint32_t* out);
// Takes amount off the data position and tells the engine the new one.
QX_Status QX_PE_RewindInstancePosition(QX_PE_Context ctx, uint32_t id, uint32_t amount);
QX_Status QX_PE_SetInstanceParam796(QX_PE_Context ctx, uint32_t a, uint32_t b);
QX_Status QX_PE_SetInstanceParam797(QX_PE_Context ctx, uint32_t id, uint16_t a);

// Stops the program (a call this client does not support).
void QX_PE_UnsupportedCall(void);

// --- lookups ------------------------------------------------------------------------

// Engine call 1075: the command word of an instance for a stream.
QX_Status PE_RequestCommandWord(QX_PE_Context ctx, uint32_t id, uint32_t stream, uint32_t* word);
// The instance's record with a hold on it, or NULL (no such instance, or
// one being destroyed). The record stays until PE_ReleaseInstance.
PE_InstanceRecord* PE_HoldInstance(QX_PE_Context ctx, uint32_t id);
void PE_ReleaseInstance(PE_InstanceRecord* rec);
// Engine call 1065: the instance owning a stream, held (*out NULL and
// QX_ERR_FAILED when the context holds none), and the engine's value for it.
QX_Status PE_FindStreamInstance(QX_PE_Context ctx, PE_InstanceRecord** out, uint32_t* value, uint32_t stream);
// The instance of a data buffer, held.
QX_Status PE_FindInstanceByBuffer(QX_PE_Context ctx, PE_InstanceRecord** out, QX_PE_DataBuffer data);
// The instance's record, or NULL, without a hold: for a caller that is the
// only one to destroy that instance.
PE_InstanceRecord* PE_FindInstance(QX_PE_Context ctx, uint32_t id);

// The functions below that take a record want it held (or kept otherwise).
// Writes the waiting commands, oldest first, as far as the command buffer
// takes them: 0, the first write's error (that command and the later ones
// keep waiting), or QX_ERR_TIMEOUT when the instance's lock is not had
// within 16 s (the queue is left alone).
QX_Status PE_FlushCommandQueue(QX_PE_Context ctx, PE_InstanceRecord* rec);
// Queues one built record (code in byte 0) and flushes: the flush's result,
// or QX_ERR_FAILED with 16 commands waiting (the record is lost).
QX_Status PE_QueueCommand(PE_InstanceRecord* rec, const uint8_t record[QX_PE_COMMAND_SIZE]);
// Flushes the queue (its result not looked at), then writes the records
// straight into the command buffer, stopping at the first failed write:
// 0 or that write's error.
QX_Status PE_WriteCommands(PE_InstanceRecord* rec, const uint8_t (*records)[QX_PE_COMMAND_SIZE], unsigned n);
// The data position P of an instance (0 without a data buffer).
uint32_t PE_DataPosition(const PE_InstanceRecord* rec);
// Frees the context's instance records (closing a context).
void PE_FreeInstances(QX_PE_Context ctx);

// --- queued commands ----------------------------------------------------------------

QX_Status QX_PE_QueueInstanceCommandA0(QX_PE_Context ctx, uint32_t id, const uint32_t a[2], const uint32_t b[2]);
QX_Status QX_PE_QueueInstanceCommandA1(QX_PE_Context ctx, uint32_t id);
QX_Status QX_PE_QueueInstanceCommandAB(QX_PE_Context ctx, uint32_t id, uint16_t a, uint32_t b, uint32_t c,
                                       const QX_PE_Rect* r);
QX_Status QX_PE_QueueInstanceCommandABNoRect(QX_PE_Context ctx, uint32_t id, uint16_t a, uint32_t b, uint32_t c);
QX_Status QX_PE_QueueInstanceCommandB5(QX_PE_Context ctx, uint32_t id, uint8_t a, uint32_t b, uint32_t c,
                                       uint8_t d, uint32_t e);
QX_Status QX_PE_QueueInstanceCommandB6(QX_PE_Context ctx, uint32_t id, const uint32_t v[3]);
QX_Status QX_PE_QueueInstanceCommandB7(QX_PE_Context ctx, uint32_t id, uint32_t a, uint32_t b, uint32_t c);
// To the first instance that has both a data buffer and a command buffer.
QX_Status QX_PE_QueueInstanceCommandC6(QX_PE_Context ctx, uint32_t a, uint32_t b);
// p: two words, then four u16 (16 bytes), or NULL.
QX_Status QX_PE_QueueInstanceCommandD0(QX_PE_Context ctx, uint32_t id, const uint32_t* p, uint32_t b);
QX_Status QX_PE_QueueInstanceCommandD1(QX_PE_Context ctx, uint32_t id, const uint32_t* p, uint32_t b);
QX_Status QX_PE_QueueInstanceCommandD3(QX_PE_Context ctx, uint32_t id, const uint8_t t[8], uint32_t b,
                                       const uint8_t u[8], uint32_t d);
QX_Status QX_PE_QueueInstanceCommandD3At(QX_PE_Context ctx, uint32_t id, uint32_t offset, uint32_t h, uint32_t c);
QX_Status QX_PE_QueueInstanceCommandD3Now(QX_PE_Context ctx, uint32_t id, uint32_t c);
QX_Status QX_PE_QueueInstanceCommandD5(QX_PE_Context ctx, uint32_t id);
QX_Status QX_PE_QueueInstanceCommandDB(QX_PE_Context ctx, uint32_t id, const char* number, uint32_t b,
                                       uint32_t c);
// r: a 28-byte record.
QX_Status QX_PE_QueueInstanceCommandDC(QX_PE_Context ctx, uint32_t id, const uint8_t* r);
QX_Status QX_PE_QueueInstanceCommandDD(QX_PE_Context ctx, uint32_t id, const uint32_t p[2], uint32_t b);
QX_Status QX_PE_QueueInstanceCommandE9(QX_PE_Context ctx, uint32_t id, const QX_PE_Rect* r1, const QX_PE_Rect* r2,
                                       uint32_t e);
QX_Status QX_PE_QueueInstanceCommandF8(QX_PE_Context ctx, uint32_t id, uint32_t a);
// Written straight, not queued.
QX_Status QX_PE_WriteInstanceCommandsD7D8(QX_PE_Context ctx, uint32_t id, uint32_t a, uint32_t b);
QX_Status QX_PE_WriteInstanceCommandD6(QX_PE_Context ctx, uint32_t id, uint32_t b, uint32_t c);

// --- stream descriptor --------------------------------------------------------------

#define QX_PE_DESCRIPTOR_MAGIC 0x12345678u
#define QX_PE_DESCRIPTOR_SIZE 52u
#define QX_PE_FORMAT_BLOCK_MAX 80u
#define QX_PE_STREAM_TYPE_MAX 16u

// The format block of a descriptor: its bytes as the engine reads them
// (little-endian fields), size by type (18, 72 or 80).
typedef struct QX_PE_FormatBlock {
    uint32_t size;
    uint8_t bytes[QX_PE_FORMAT_BLOCK_MAX];
} QX_PE_FormatBlock;

// What a stream is made from. Its 52-byte image is built when it is sent
// (PE_StreamDescriptorImage).
typedef struct QX_PE_StreamDescriptor {
    uint32_t magic;       // 0x12345678
    uint16_t type;        // 0 to 16
    uint16_t parameter;   // the sink link's parameter
    uint32_t usage;       // 1: the context's main stream
    QX_PE_DataBuffer sink;  // sent as its remote id
    QX_PE_FormatBlock* block;  // or NULL
} QX_PE_StreamDescriptor;

// A new descriptor of that type with its format block's defaults. A type
// above 16 or no memory stops the program.
QX_PE_StreamDescriptor* QX_PE_CreateStreamDescriptor(uint32_t type, uint32_t unused);
QX_Status QX_PE_DestroyStreamDescriptor(QX_PE_StreamDescriptor* descriptor);
// Copies 15 words into bytes 20 to 79 of an audio (type 2) descriptor's
// block; another type or a NULL argument stops the program.
QX_Status QX_PE_FillStreamDescriptorBlock(const uint32_t record[15], QX_PE_StreamDescriptor* descriptor);
// The 52 bytes the engine reads: the sink's remote id at 20, 0 for the block
// address at 28.
void PE_StreamDescriptorImage(const QX_PE_StreamDescriptor* d, uint8_t out[QX_PE_DESCRIPTOR_SIZE]);

// --- sink links ---------------------------------------------------------------------

#define PE_SINK_BUFFER 1u
#define PE_SINK_STREAM 6u

typedef struct PE_SinkLink {
    uint32_t reserved0;
    uint32_t kind;      // PE_SINK_BUFFER or PE_SINK_STREAM
    uint32_t instance;  // set by the connect
    uint32_t link;      // set by the connect
    QX_PE_DataBuffer sink;
    QX_PE_EventCallback callback;  // or NULL
    void* user;
    uint32_t eventId;
    uint32_t reserved1[2];
    uint8_t params[50];  // kind 1: the block of engine call 526
    uint16_t parameter;  // kind 6: the descriptor's parameter
} PE_SinkLink;

QX_Status PE_Sink_Connect(QX_PE_Context ctx, uint32_t id, uint32_t* link, PE_SinkLink* l);
QX_Status PE_Sink_Update(QX_PE_Context ctx, uint32_t id, uint32_t value, PE_SinkLink* l);
QX_Status PE_Sink_Disconnect(QX_PE_Context ctx, uint32_t id, uint32_t link, PE_SinkLink* l);
QX_Status PE_Sink_SetCallback(QX_PE_Context ctx, uint32_t unused, QX_PE_EventCallback callback, PE_SinkLink* l);
QX_Status PE_Sink_Select(QX_PE_Context ctx, uint32_t id, uint32_t flag);
QX_Status PE_Sink_Call787(QX_PE_Context ctx, uint32_t id, uint16_t value);
QX_Status PE_Sink_Call527(QX_PE_Context ctx, uint32_t a, uint32_t b);
QX_Status PE_Sink_ConnectDecoder(QX_PE_Context ctx, void* decoder, uint32_t value);
QX_Status PE_Sink_Noop1(uint32_t a, uint32_t b, uint32_t c);
QX_Status PE_Sink_Noop2(uint32_t a, uint32_t b, uint32_t c);

// A hold on an instance record for the length of a scope.
namespace pe {
class InstanceHold {
public:
    InstanceHold(QX_PE_Context ctx, uint32_t id) : rec_(PE_HoldInstance(ctx, id)) {}
    explicit InstanceHold(PE_InstanceRecord* held) : rec_(held) {}
    ~InstanceHold() { PE_ReleaseInstance(rec_); }
    InstanceHold(const InstanceHold&) = delete;
    InstanceHold& operator=(const InstanceHold&) = delete;
    PE_InstanceRecord* get() const { return rec_; }
    PE_InstanceRecord* operator->() const { return rec_; }
    explicit operator bool() const { return rec_ != nullptr; }

private:
    PE_InstanceRecord* rec_;
};
}  // namespace pe
