// The presentation-engine client: the call convention, the one context of the
// process, init and close, the status texts and the global calls.
#include "pe/pe_agent.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "osal/byte_order.h"
#include "pe/pe_agent_internal.h"
#include "pe/pe_instance.h"
#include "pe/pe_standins.h"

namespace {

// Module state. QX_PE_Init and QX_PE_Close run on one thread (the front end's
// main thread); the event thread only reads the open context, through
// pe::open_context().
std::atomic<QX_PE_Context> g_context{nullptr};
// How many successful QX_PE_Init calls share the open context; Close tears down only when it is at
// 1.
uint32_t g_refCount = 0;  // at most QX_PE_REFCOUNT_MAX
bool g_open = false;
// Set once the event channel is open; stays set after a failed open whose cleanup did not finish,
// so the next Init reuses the channel.
bool g_channelUp = false;
// Once the service has been seen, later Inits skip the wait.
bool g_serviceSeen = false;
// Filled by PE_EventChannelOpen and sent in both the open and the close blocks.
uint32_t g_audioServiceId = 0, g_eventQueueId = 0, g_eventBufferId = 0;

// Up to 10 checks with a 1000 ms sleep after each miss, so an absent service costs about 10 s
// before QX_ERR_NOT_READY.
constexpr int kServiceWaitRounds = 10;
constexpr uint32_t kServiceWaitMs = 1000;

// Tokens count up from here; the first one issued is 0x7E000001.
std::atomic<uint32_t> g_nextToken{0x7E000000u};

// The usual wrapper: send, then the transport status or the result word.
QX_Status call(uint16_t id, uint32_t* block, uint8_t count) {
    uint32_t transport = 0;
    QX_Status rc = PE_AgentRpcCall(id, QX_PE_SERVICE_ID, &transport, block, count);
    return PE_CallResult(rc, transport, block, count);
}

bool transport_ok(QX_Status rc, uint32_t transport) {
    return rc == QX_OK && transport == static_cast<uint32_t>(QX_PE_OK_DELIVERED);
}

// Words are written out little-endian and only the first n bytes copied: for n = 9, three words
// fill 12 bytes of tmp and 9 reach out; n must stay at most 16.
void copy_bytes(uint8_t* out, const uint32_t* words, size_t n) {
    uint8_t tmp[16];
    for (size_t i = 0; i < (n + 3) / 4; ++i) qx::put_le32(tmp + 4 * i, words[i]);
    std::memcpy(out, tmp, n);
}

}  // namespace

namespace pe {

// Acquire pairs with the release stores in Init and Close, so the event thread sees a context
// whose fields are already set.
QX_PE_Context open_context() {
    return g_context.load(std::memory_order_acquire);
}

}  // namespace pe

// --- call convention -------------------------------------------------------------

QX_Status PE_AgentRpcCall(uint16_t callId, uint32_t serviceId, uint32_t* transport, uint32_t* block,
                          uint8_t count) {
    // Without both pointers nothing is sent and *transport is not touched.
    if (!transport || !block) return QX_ERR_BAD_ARGUMENT;
    *transport = static_cast<uint32_t>(QX_PE_ERR_TRANSPORT);  // until the engine has answered
    // From here on an early return leaves *transport at QX_PE_ERR_TRANSPORT.
    if (count > QX_PE_MAX_WORDS) return QX_ERR_BAD_ARGUMENT;
    uint8_t staging[256];
    // Words are sent little-endian whatever this CPU's byte order.
    for (unsigned i = 0; i < count; ++i) qx::put_le32(staging + 4 * i, block[i]);
    const unsigned bytes = count * 4u;
    // In: the request's byte count; out: how many reply bytes came back.
    uint8_t length = static_cast<uint8_t>(bytes);
    uint16_t status = 0;
    QX_Status rc = QX_CC_RPC_Call(serviceId, callId, staging, &length, &status, QX_PE_RPC_TIMEOUT_NS);
    if (rc != QX_OK) {
        *transport = static_cast<uint32_t>(QX_PE_ERR_TRANSPORT);
        return rc;
    }
    *transport = static_cast<uint32_t>(QX_PE_OK_DELIVERED) | status;
    if (status != 0) return QX_ERR_FAILED;
    // A reply shorter than the block would leave the request's own words
    // (its result word among them) in place, reading as the engine's answer.
    if (length < bytes) {
        *transport = static_cast<uint32_t>(QX_PE_ERR_TRANSPORT);
        return QX_ERR_BAD_MESSAGE;
    }
    // Words are copied back only from a complete reply.
    for (unsigned i = 0; i < count; ++i) block[i] = qx::get_le32(staging + 4 * i);
    return QX_OK;
}

// Order matters: a failing rc with a clean delivery wins, then any other transport value, then the
// last word; for count 6 that is block[5], and count 0 has no result word and gives QX_OK.
QX_Status PE_CallResult(QX_Status rc, uint32_t transport, const uint32_t* block, uint8_t count) {
    if (rc != QX_OK && transport == static_cast<uint32_t>(QX_PE_OK_DELIVERED)) return rc;
    if (transport != static_cast<uint32_t>(QX_PE_OK_DELIVERED)) return static_cast<QX_Status>(transport);
    if (count == 0) return QX_OK;
    return static_cast<QX_Status>(block[count - 1]);
}

int PE_ContextValid(QX_PE_Context ctx) {
    return ctx && ctx->magic == QX_PE_CONTEXT_MAGIC ? 1 : 0;
}

// fetch_add returns the old value, so 1 is added; after a wrap the loop skips 0, so a token is
// never 0.
uint32_t PE_NewToken(void) {
    uint32_t t;
    do {
        t = g_nextToken.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (t == 0);
    return t;
}

// --- context ----------------------------------------------------------------------

QX_Status PE_ContextAlloc(QX_PE_Context* out, uint32_t remoteHandle) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    auto* ctx = new (std::nothrow) QX_PE_ContextRecord();
    if (!ctx) return QX_ERR_NO_MEMORY;
    auto* priv = pe::new_private();
    if (!priv) {
        delete ctx;
        return QX_ERR_NO_MEMORY;
    }
    ctx->magic = QX_PE_CONTEXT_MAGIC;
    ctx->mainStreamInstance = 0;
    ctx->mainStreamHandle = 0;
    // A semaphore with count 1 is the context's lock; on failure every earlier allocation is
    // undone.
    QX_Status st = QX_OSAL_Sem_Create(&ctx->lock, 1);
    if (st != QX_OK) {
        pe::delete_private(priv);
        delete ctx;
        return st;
    }
    ctx->remoteHandle = remoteHandle;
    // Sent with the remote handle in the close call.
    ctx->token = PE_NewToken();
    ctx->priv = priv;
    *out = ctx;
    return QX_OK;
}

void PE_ContextFree(QX_PE_Context context) {
    if (!PE_ContextValid(context)) return;
    // If the lock cannot be destroyed, the context is left whole and still valid.
    if (QX_OSAL_Sem_Destroy(&context->lock) != QX_OK) return;
    // Instances are freed while the context is still valid; the magic is cleared before the record
    // is freed.
    PE_FreeInstances(context);  // records the caller did not destroy
    context->magic = 0;
    pe::delete_private(context->priv);
    delete context;
}

QX_Status QX_PE_Init(QX_PE_Context* out) {
    QX_ASSERT(out != nullptr);
    // Waits only until the engine's service has been found once.
    if (!g_serviceSeen) {
        for (int round = 0; round < kServiceWaitRounds && !g_serviceSeen; ++round) {
            if (QX_CC_ServiceExists(QX_PE_SERVICE_ID) == QX_OK) {
                g_serviceSeen = true;
                break;
            }
            QX_OSAL_Task_Sleep(kServiceWaitMs);
        }
        if (!g_serviceSeen) return QX_ERR_NOT_READY;
    }
    // A further open shares the one context and only counts the new holder.
    if (g_open) {
        QX_PE_Context ctx = g_context.load();
        if (!ctx) return QX_ERR_FAILED;
        // The count is 8 bits wide: a 256th share would wrap it to 0 and let a
        // later close free the context under 255 holders.
        if (g_refCount >= QX_PE_REFCOUNT_MAX) return QX_ERR_FULL;
        *out = ctx;
        ++g_refCount;
        return QX_OK;
    }
    // The channel is opened once and kept while g_channelUp is set.
    if (!g_channelUp) {
        QX_Status st = PE_EventChannelOpen(&g_audioServiceId, &g_eventQueueId, &g_eventBufferId);
        if (st != QX_OK) return st;
        g_channelUp = true;
    }
    // Word 0 comes back as the engine's handle for the context; words 2 to 4 carry the channel
    // ids; word 5 is the result.
    uint32_t block[6] = {0, 0, g_eventQueueId, g_eventBufferId, g_audioServiceId, 0};
    uint32_t transport = 0;
    QX_Status rc = PE_AgentRpcCall(QX_PE_RPC_OPEN, QX_PE_SERVICE_ID, &transport, block, 6);
    if (!transport_ok(rc, transport)) return PE_CallResult(rc, transport, block, 6);
    if (block[5] != 0) return static_cast<QX_Status>(block[5]);

    QX_PE_Context ctx = nullptr;
    QX_Status st = PE_ContextAlloc(&ctx, block[0]);
    if (st != QX_OK) {
        // The engine's side is open: close it again (the engine then stops the
        // event thread) and take the channel down.
        uint32_t close[6] = {block[0], PE_NewToken(), g_eventQueueId, g_eventBufferId, 0, 0};
        // g_channelUp is cleared only when both the close and the channel close succeed; otherwise
        // the channel stays marked up and the next Init reuses it.
        if (PE_AgentRpcCall(QX_PE_RPC_CLOSE, QX_PE_SERVICE_ID, &transport, close, 6) == QX_OK &&
            PE_EventChannelClose() == QX_OK)
            g_channelUp = false;
        return st;
    }
    ctx->eventQueueId = g_eventQueueId;
    ctx->eventBufferId = g_eventBufferId;
    // Published with a release store after its event ids are set, and only then marked open.
    g_context.store(ctx, std::memory_order_release);
    g_open = true;
    g_refCount = 1;
    *out = ctx;
    // Board setups run only on the first open, after the context is published.
    PE_RunBoardSetups();
    return QX_OK;
}

QX_Status QX_PE_Close(QX_PE_Context context) {
    QX_ASSERT(PE_ContextValid(context));
    // With no holder, close fails without a call.
    if (g_refCount == 0) return QX_ERR_FAILED;
    // Earlier holders only drop the count; the last one closes the engine side.
    if (g_refCount >= 2) {
        --g_refCount;
        return QX_OK;
    }
    // The context's token goes in word 1 and the channel ids in words 2 and 3; word 5 is the
    // result.
    uint32_t block[6] = {
        context->remoteHandle, context->token, context->eventQueueId, context->eventBufferId, 0, 0};
    uint32_t transport = 0;
    QX_Status rc = PE_AgentRpcCall(QX_PE_RPC_CLOSE, QX_PE_SERVICE_ID, &transport, block, 6);
    // A failed close returns with the context still open and the count at 1.
    if (!transport_ok(rc, transport)) return PE_CallResult(rc, transport, block, 6);
    if (block[5] != 0) return static_cast<QX_Status>(block[5]);
    // If the channel cannot be taken down, the call returns with g_open and the count unchanged.
    if (g_channelUp) {
        QX_Status st = PE_EventChannelClose();
        if (st != QX_OK) return st;
    }
    g_channelUp = false;
    // The context is unpublished before it is freed, so open_context stops handing it out first.
    g_context.store(nullptr, std::memory_order_release);
    PE_ContextFree(context);
    g_open = false;
    g_refCount = 0;
    return QX_OK;
}

void QX_PE_PrintError(uint32_t status) {
    static const struct {
        uint32_t status;
        const char* text;
    } kTexts[] = {
        {0x80004001u, "PE error: not implemented."},
        {0x80004003u, "PE error: pointer error."},
        {0x80004004u, "PE error: operation abort."},
        {0x80004005u, "PE error: operation failed."},
        {0x80007005u, "PE error: operation access denied."},
        {0x80007006u, "PE error: handle error."},
        {0x8000700eu, "PE error: out of memory."},
        {0x80007057u, "PE error: invalid argument."},
        {0x80007061u, "PE error: argument is out of range."},
        {0x80007062u, "PE error: operation is out of time."},
        {0x8000ffffu, "PE error: unexpected calling sequence."},
    };
    // Any status not in the table prints this text; the loop checks every entry.
    const char* text = "PE error: unknown error.";
    for (const auto& t : kTexts)
        if (t.status == status) text = t.text;
    std::printf("%s\n", text);
}

// Accepts any arguments and sends nothing.
QX_Status QX_PE_Noop(uint32_t, uint32_t, uint32_t) {
    return QX_OK;
}

// --- global calls -------------------------------------------------------------------

QX_Status QX_PE_GlobalCall1(QX_PE_Context ctx, uint32_t value) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    // Word 2 is the result.
    uint32_t b[3] = {ctx->remoteHandle, value, 0};
    return call(QX_PE_RPC_GLOBAL1, b, 3);
}

namespace {

// Calls 2 to 4: key in, n bytes out (exactly n are written).
QX_Status keyed_bytes(uint16_t id, QX_PE_Context ctx, uint32_t key, uint8_t* out, size_t n, uint8_t words) {
    // Unlike the other calls, an invalid context gives QX_ERR_BAD_ARGUMENT here.
    if (!PE_ContextValid(ctx) || !out) return QX_ERR_BAD_ARGUMENT;
    // The reply bytes start at word 2; the result is the last of the words sent.
    uint32_t b[6] = {ctx->remoteHandle, key, 0, 0, 0, 0};
    QX_Status st = call(id, b, words);
    if (st != QX_OK) return st;
    copy_bytes(out, b + 2, n);
    return QX_OK;
}

}  // namespace

QX_Status QX_PE_GlobalCall2(QX_PE_Context ctx, uint32_t key, uint8_t out[8]) {
    // 5 words: 8 bytes from words 2 and 3, result in word 4.
    return keyed_bytes(QX_PE_RPC_GLOBAL2, ctx, key, out, 8, 5);
}
QX_Status QX_PE_GlobalCall3(QX_PE_Context ctx, uint32_t key, uint8_t out[6]) {
    // 5 words: 6 bytes from words 2 and 3, result in word 4.
    return keyed_bytes(QX_PE_RPC_GLOBAL3, ctx, key, out, 6, 5);
}
QX_Status QX_PE_GlobalCall4(QX_PE_Context ctx, uint32_t key, uint8_t out[9]) {
    // 6 words: 9 bytes from words 2 to 4, result in word 5.
    return keyed_bytes(QX_PE_RPC_GLOBAL4, ctx, key, out, 9, 6);
}

QX_Status QX_PE_GlobalCall5(QX_PE_Context ctx, uint8_t value) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    // The value travels in word 2; word 3 is the result.
    uint32_t b[4] = {ctx->remoteHandle, 0, value, 0};
    return call(QX_PE_RPC_GLOBAL5, b, 4);
}

QX_Status QX_PE_GlobalCall6(QX_PE_Context ctx, uint8_t* out) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    if (!out) return QX_ERR_BAD_ARGUMENT;
    uint32_t b[4] = {ctx->remoteHandle, 0, 0, 0};
    QX_Status st = call(QX_PE_RPC_GLOBAL6, b, 4);
    // Only the low byte of reply word 2 is kept.
    if (st == QX_OK) *out = static_cast<uint8_t>(b[2]);
    return st;
}

QX_Status QX_PE_GetVersion(uint32_t* out) {
    QX_ASSERT(out != nullptr);
    // No context is needed: reply word 0 is the version, word 1 the result.
    uint32_t b[2] = {0, 0};
    QX_Status st = call(QX_PE_RPC_GET_VERSION, b, 2);
    if (st == QX_OK) *out = b[0];
    return st;
}

QX_Status QX_PE_GlobalCall17(QX_PE_Context ctx, uint32_t value) {
    QX_ASSERT(PE_ContextValid(ctx));
    uint32_t b[3] = {ctx->remoteHandle, value, 0};
    return call(QX_PE_RPC_GLOBAL17, b, 3);
}

QX_Status QX_PE_GlobalCall18(QX_PE_Context ctx, void* decoder, uint32_t* out) {
    QX_ASSERT(PE_ContextValid(ctx));
    uint32_t remoteId = 0, token = 0;
    // A null decoder sends 0 in both words.
    if (decoder) {
        // The decoder handle: magic, then its remote id (the agent's record).
        const uint32_t* d = static_cast<const uint32_t*>(decoder);
        // Only a record whose first word is PE_DECODER_MAGIC passes; its second word is taken as
        // the remote id.
        QX_ASSERT(d[0] == PE_DECODER_MAGIC);
        remoteId = d[1];
        token = remoteId;  // the handle's address travels as the decoder's id
    }
    uint32_t b[5] = {ctx->remoteHandle, remoteId, token, 0, 0};
    QX_Status st = call(QX_PE_RPC_GLOBAL18, b, 5);
    // out is optional; it gets reply word 3, and word 4 is the result.
    if (st == QX_OK && out) *out = b[3];
    return st;
}

QX_Status QX_PE_GlobalCall23(void) {
    uint32_t b[1] = {0};
    uint32_t transport = 0;
    // The call's outcome is not checked; QX_OK comes back in every case.
    PE_AgentRpcCall(QX_PE_RPC_GLOBAL23, QX_PE_SERVICE_ID, &transport, b, 1);
    return QX_OK;
}

QX_Status QX_PE_GlobalCall24(void) {
    uint32_t b[1] = {0};
    uint32_t transport = 0;
    // As with call 23, the outcome is not checked.
    PE_AgentRpcCall(QX_PE_RPC_GLOBAL24, QX_PE_SERVICE_ID, &transport, b, 1);
    return QX_OK;
}

QX_Status QX_PE_GlobalCall25(QX_PE_Context ctx, uint32_t* out) {
    QX_ASSERT(PE_ContextValid(ctx) && out != nullptr);
    // Reply word 2 goes to *out; word 4 is the result.
    uint32_t b[5] = {ctx->remoteHandle, 0, 0, 0, 0};
    QX_Status st = call(QX_PE_RPC_GLOBAL25, b, 5);
    if (st == QX_OK) *out = b[2];
    return st;
}

QX_Status QX_PE_GlobalCall26(QX_PE_Context ctx, uint32_t* out) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    if (!out) return QX_ERR_BAD_ARGUMENT;
    uint32_t b[3] = {ctx->remoteHandle, 0, 0};
    // Reply word 1 goes to *out; word 2 is the result.
    QX_Status st = call(QX_PE_RPC_GLOBAL26, b, 3);
    if (st == QX_OK) *out = b[1];
    return st;
}

QX_Status QX_PE_GlobalCall27(void) {
    uint32_t b[1] = {0};
    uint32_t transport = 0;
    QX_Status rc = PE_AgentRpcCall(QX_PE_RPC_GLOBAL27, QX_PE_SERVICE_ID, &transport, b, 1);
    if (!transport_ok(rc, transport)) return PE_CallResult(rc, transport, b, 1);
    // The single word is both request and reply: any non-zero reply gives 1.
    return b[0] != 0 ? 1 : QX_OK;
}

QX_Status QX_PE_GlobalCall29(uint32_t* out) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    uint32_t b[3] = {0, 0, 0};
    uint32_t transport = 0;
    QX_Status rc = PE_AgentRpcCall(QX_PE_RPC_GLOBAL29, QX_PE_SERVICE_ID, &transport, b, 3);
    if (!transport_ok(rc, transport)) return PE_CallResult(rc, transport, b, 3);
    // A non-zero word 2 gives 1 with *out untouched; otherwise *out takes word 0.
    if (b[2] != 0) return 1;
    *out = b[0];
    return QX_OK;
}

QX_Status QX_PE_GlobalCall30(uint32_t* out) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    uint32_t b[3] = {0, 0, 0};
    uint32_t transport = 0;
    QX_Status rc = PE_AgentRpcCall(QX_PE_RPC_GLOBAL30, QX_PE_SERVICE_ID, &transport, b, 3);
    if (!transport_ok(rc, transport)) return PE_CallResult(rc, transport, b, 3);
    if (b[2] != 0) return 1;
    *out = b[0];
    // Unlike call 29, *out is written before word 1 is returned as the status.
    return static_cast<QX_Status>(b[1]);
}

QX_Status QX_PE_GlobalCall31(QX_PE_Context ctx, uint32_t record[5]) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    if (!record) return QX_ERR_BAD_ARGUMENT;
    // The five record words go out in words 1 to 5; word 6 is the result.
    uint32_t b[7] = {ctx->remoteHandle, record[0], record[1], record[2], record[3], record[4], 0};
    QX_Status st = call(QX_PE_RPC_GLOBAL31, b, 7);
    // The record is overwritten with the reply only on success.
    if (st == QX_OK) std::memcpy(record, b + 1, 5 * sizeof(uint32_t));
    return st;
}

QX_Status QX_PE_GlobalCall32(QX_PE_Context ctx, uint32_t* out) {
    if (!PE_ContextValid(ctx)) return QX_ERR_HANDLE;
    if (!out) return QX_ERR_BAD_ARGUMENT;
    uint32_t b[3] = {ctx->remoteHandle, 0, 0};
    QX_Status st = call(QX_PE_RPC_GLOBAL32, b, 3);
    if (st == QX_OK) *out = b[1];
    return st;
}
