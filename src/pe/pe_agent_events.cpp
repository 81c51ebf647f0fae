// The event channel of the presentation-engine client: the engine posts a
// message per event on a cross-CPU queue after writing the event's frame into
// a circular buffer; one event thread reads both and calls the callbacks
// registered per event id. The channel also carries the server of the audio
// commands the engine sends to this CPU.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>

#include "osal/byte_order.h"
#include "pe/pe_agent_internal.h"
#include "pe/pe_standins.h"

struct PE_ContextPrivate {
    // The callback the event thread is running (event id and slot), set under
    // the context's lock together with the read of the slot, so a removal that
    // cleared the slot can wait for that call to end.
    std::mutex lock;
    std::condition_variable ended;
    int runningEvent = -1;
    int runningSlot = -1;
    // Under the context's lock: the source object each slot was registered
    // for (0: any), and the (event id, source object) pairs the engine has
    // been asked to deliver. The engine sends an event only to subscriptions
    // naming its source (or 0), so each source is subscribed on its own and
    // withdrawn when its last slot goes.
    uint32_t source[QX_PE_MAX_EVENTS][QX_PE_EVENT_SLOTS] = {};
    std::set<std::pair<uint32_t, uint32_t>> subscriptions;
};

namespace {

constexpr uint32_t kStopWaitMs = 5000;      // QX_PE_Close waits this long for the stop message
constexpr uint32_t kFrameWaitMs = 1000;     // a frame read gives up after this long without its bytes
constexpr unsigned kSpinRounds = 2000;      // polls before a frame read starts to sleep
constexpr unsigned kReceiveErrorsMax = 64;  // receive errors in a row that end the thread

struct Channel {
    QX_CC_RpcServer server = nullptr;
    QX_OSAL_MsgQ queue = nullptr;
    QX_CC_CBuf cbuf = nullptr;
    QX_OSAL_Task task = nullptr;
    QX_OSAL_Sem ended = nullptr;  // posted by the event thread as it ends
    std::atomic<std::thread::id> thread{};
};
Channel g_channel;

struct Stats {
    std::atomic<uint32_t> messages{0}, frames{0}, served{0}, dropped{0}, oversized{0}, syncSkipped{0},
        receiveErrors{0};
};
Stats g_stats;

void lock_ctx(QX_PE_Context ctx) {
    QX_ASSERT(QX_OSAL_Sem_Wait(ctx->lock) == QX_OK);
}
void unlock_ctx(QX_PE_Context ctx) {
    QX_ASSERT(QX_OSAL_Sem_Post(ctx->lock) == QX_OK);
}

// The event buffer as a frame source: waits for n bytes as one piece and
// gives up after a bound.
class RingSource : public pe::FrameSource {
public:
    explicit RingSource(QX_CC_CBuf cbuf) : cbuf_(cbuf) {}
    const uint8_t* await(uint32_t n) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameWaitMs);
        unsigned round = 0;
        uint32_t sleepUs = 10;
        for (;;) {
            uint32_t length = n;
            void* area = nullptr;
            QX_Status st = QX_CC_CBuf_GetReadArea(cbuf_, &length, &area);
            if (st == QX_OK && length >= n) return static_cast<const uint8_t*>(area);
            if (st != QX_OK) g_stats.receiveErrors.fetch_add(1, std::memory_order_relaxed);
            if (std::chrono::steady_clock::now() > deadline) return nullptr;
            if (++round < kSpinRounds) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(sleepUs));
                sleepUs = std::min<uint32_t>(sleepUs * 2, 1000);
            }
        }
    }
    bool consume(uint32_t n) override {
        uint32_t length = n;
        return QX_CC_CBuf_ConsumeRead(cbuf_, &length) == QX_OK && length == n;
    }

private:
    QX_CC_CBuf cbuf_;
};

void ack(uint16_t id, uint32_t instance) {
    uint32_t block[1] = {instance};
    uint32_t transport = 0;
    PE_AgentRpcCall(id, QX_PE_SERVICE_ID, &transport, block, 1);  // the answer is not looked at
}

void set_running(QX_PE_Context ctx, int event, int slot) {
    std::lock_guard<std::mutex> g(ctx->priv->lock);
    ctx->priv->runningEvent = event;
    ctx->priv->runningSlot = slot;
    if (event < 0) ctx->priv->ended.notify_all();
}

// Calls the callbacks of one frame's row, one at a time, in slot order.
void serve_frame(QX_PE_Context ctx, uint32_t instance, uint32_t event, uint8_t* payload) {
    QX_PE_EventPair pair{qx::get_le32(payload), payload + 4};
    for (unsigned slot = 0; slot < QX_PE_EVENT_SLOTS; ++slot) {
        // The next matching slot and its pair, read under the lock in one pass.
        QX_PE_EventCallback cb = nullptr;
        void* user = nullptr;
        lock_ctx(ctx);
        for (; slot < QX_PE_EVENT_SLOTS; ++slot) {
            const QX_PE_EventSlot& s = ctx->events[event][slot];
            // A slot of a source object (a decoder) takes that object's events only.
            const uint32_t source = ctx->priv->source[event][slot];
            if (s.callback && (!s.filterOn || s.filterInstance == static_cast<int32_t>(instance)) &&
                (source == 0 || source == instance)) {
                cb = s.callback;
                user = s.user;
                set_running(ctx, static_cast<int>(event), static_cast<int>(slot));
                break;
            }
        }
        unlock_ctx(ctx);
        if (!cb) break;
        if (event == QX_PE_EVENT_PAIR)
            cb(event, &pair, user);
        else
            cb(event, payload, user);
        set_running(ctx, -1, -1);
        if (event == QX_PE_EVENT_GFX) break;
        if (event == QX_PE_EVENT_ACK1) ack(QX_PE_RPC_ACK_EVENT1, instance);
        if (event == QX_PE_EVENT_ACK11) ack(QX_PE_RPC_ACK_EVENT11, instance);
    }
}

// Sends SUBSCRIBE or UNSUBSCRIBE; 0 or the transport status or result.
QX_Status subscription(uint16_t id, QX_PE_Context ctx, uint32_t source, uint32_t event) {
    uint32_t block[7] = {ctx->token, ctx->remoteHandle, source, event, 0, 0, 0};
    if (id == QX_PE_RPC_EVENT_SUBSCRIBE) {
        // The engine filters on the first registration's filter only, which
        // would starve later ones: it sends everything, this side filters.
        block[4] = 0xFFFFFFFFu;
        block[5] = ctx->eventQueueId;
    }
    uint32_t transport = 0;
    QX_Status rc = PE_AgentRpcCall(id, QX_PE_SERVICE_ID, &transport, block, 7);
    return PE_CallResult(rc, transport, block, 7);
}

bool on_event_thread() {
    return g_channel.thread.load() == std::this_thread::get_id();
}

// Waits until the event thread is not running (event, slot).
void wait_not_running(QX_PE_Context ctx, int event, int slot) {
    if (on_event_thread()) return;
    std::unique_lock<std::mutex> g(ctx->priv->lock);
    ctx->priv->ended.wait(g,
                          [&] { return ctx->priv->runningEvent != event || ctx->priv->runningSlot != slot; });
}

}  // namespace

namespace pe {

namespace {

bool read_bytes(FrameSource& src, uint8_t* out, uint32_t n) {
    const uint8_t* p = src.await(n);
    if (!p) return false;
    if (out) std::memcpy(out, p, n);
    return src.consume(n);
}

}  // namespace

bool read_frame(FrameSource& src, Frame* frame, uint8_t* payload) {
    static const uint8_t kSync[4] = {0x91, 0x87, 0x37, 0x54};
    *frame = Frame{};
    unsigned p = 0;
    while (p < 4) {
        uint8_t byte = 0;
        if (!read_bytes(src, &byte, 1)) return false;
        if (byte == kSync[p]) {
            ++p;
        } else {
            frame->skipped += p + (byte == kSync[0] ? 0 : 1);
            p = byte == kSync[0] ? 1 : 0;
        }
    }
    uint8_t head[8];
    if (!read_bytes(src, head, 8)) return false;
    frame->instance = qx::get_le32(head);
    frame->event = qx::get_le16(head + 4);
    frame->length = qx::get_le16(head + 6);
    if (frame->length > QX_PE_EVENT_MAX_PAYLOAD) {
        frame->oversized = true;
        for (uint32_t left = frame->length; left;) {
            uint32_t n = std::min(left, QX_PE_EVENT_MAX_PAYLOAD);
            if (!read_bytes(src, nullptr, n)) return false;
            left -= n;
        }
        return true;
    }
    if (frame->length < 4) std::memset(payload, 0, 4);
    return frame->length == 0 || read_bytes(src, payload, frame->length);
}

PE_ContextPrivate* new_private() {
    return new (std::nothrow) PE_ContextPrivate();
}
void delete_private(PE_ContextPrivate* priv) {
    delete priv;
}
}  // namespace pe

// --- the channel ------------------------------------------------------------------

QX_Status PE_EventChannelOpen(uint32_t* audioServiceId, uint32_t* eventQueueId, uint32_t* eventBufferId) {
    if (!audioServiceId || !eventQueueId || !eventBufferId) return QX_ERR_BAD_ARGUMENT;
    Channel& ch = g_channel;
    if (ch.task) return QX_ERR_FAILED;  // one channel per process
    // Whatever a later step fails on, the earlier ones are taken down again.
    auto undo = [&](QX_Status st) {
        if (ch.cbuf) QX_CC_CBuf_Destroy(&ch.cbuf);
        if (ch.queue) QX_OSAL_MsgQ_Destroy(&ch.queue);
        if (ch.server) QX_CC_RPC_DestroyServer(&ch.server);
        if (ch.ended) QX_OSAL_Sem_Destroy(&ch.ended);
        ch.cbuf = nullptr;
        ch.queue = nullptr;
        ch.server = nullptr;
        ch.ended = nullptr;
        return st;
    };
    QX_Status st = QX_CC_RPC_CreateServer(&ch.server, QX_CC_SERVICE_NEW, PE_AudioServerTable());
    if (st != QX_OK) return undo(st);
    *audioServiceId = QX_CC_RPC_GetServiceId(ch.server);
    st = QX_OSAL_MsgQ_Create(&ch.queue, QX_OSAL_MSGQ_CROSS_CPU, QX_CC_SERVICE_NEW, QX_PE_EVENT_QUEUE_DEPTH);
    if (st != QX_OK) return undo(st);
    *eventQueueId = QX_OSAL_MsgQ_GetId(ch.queue);
    uint32_t id = QX_CC_SERVICE_NEW;
    st = QX_CC_CBuf_Create(&ch.cbuf, &id, QX_CC_CBUF_CONSUMER, QX_PE_EVENT_BUFFER_SIZE,
                           QX_PE_EVENT_BUFFER_MIRROR, QX_PE_CBUF_FLAGS);
    if (st != QX_OK) return undo(st);
    *eventBufferId = QX_CC_CBuf_GetId(ch.cbuf);
    st = QX_OSAL_Sem_Create(&ch.ended, 0);
    if (st != QX_OK) return undo(st);
    st = QX_OSAL_Task_Create(&ch.task, PE_EventThread, nullptr);
    if (st != QX_OK) {
        ch.task = nullptr;
        return undo(st);
    }
    return QX_OK;
}

QX_Status PE_EventChannelClose(void) {
    Channel& ch = g_channel;
    if (!ch.task) return QX_ERR_NOT_READY;
    // The engine posts the stop message after CLOSE; without it the channel
    // stops itself after a while.
    if (QX_OSAL_Sem_TimedWait(ch.ended, uint64_t{kStopWaitMs} * 1000000u) != QX_OK) {
        QX_OSAL_Msg stop{0, 0, QX_PE_EVENT_CHANNEL_STOP};
        QX_OSAL_MsgQ_Send(ch.queue, &stop);
    }
    QX_Status st = QX_OSAL_Task_Join(&ch.task);
    if (st != QX_OK) return st;
    ch.task = nullptr;
    ch.thread.store(std::thread::id{});
    st = QX_OSAL_MsgQ_Destroy(&ch.queue);
    if (st != QX_OK) return st;
    ch.queue = nullptr;
    st = QX_CC_CBuf_Destroy(&ch.cbuf);
    if (st != QX_OK) return st;
    ch.cbuf = nullptr;
    st = QX_CC_RPC_DestroyServer(&ch.server);
    if (st != QX_OK) return st;
    ch.server = nullptr;
    QX_OSAL_Sem_Destroy(&ch.ended);
    ch.ended = nullptr;
    return QX_OK;
}

void* PE_EventThread(void*) {
    Channel& ch = g_channel;
    ch.thread.store(std::this_thread::get_id());
    auto* payload = static_cast<uint8_t*>(std::malloc(QX_PE_EVENT_MAX_PAYLOAD));
    if (!payload) {
        QX_OSAL_Sem_Post(ch.ended);
        return nullptr;
    }
    const uint32_t queueId = QX_OSAL_MsgQ_GetId(ch.queue);
    RingSource source(ch.cbuf);
    unsigned errors = 0;
    uint32_t backoffMs = 1;
    for (;;) {
        QX_OSAL_Msg msg{};
        QX_Status st = QX_OSAL_MsgQ_Receive(ch.queue, &msg);
        if (st != QX_OK) {
            g_stats.receiveErrors.fetch_add(1, std::memory_order_relaxed);
            if (++errors >= kReceiveErrorsMax) break;
            QX_OSAL_Task_Sleep(backoffMs);
            backoffMs = std::min<uint32_t>(backoffMs * 2, 200);
            continue;
        }
        errors = 0;
        backoffMs = 1;
        if (static_cast<uint32_t>(msg.param2) == QX_PE_EVENT_CHANNEL_STOP) break;
        g_stats.messages.fetch_add(1, std::memory_order_relaxed);

        // Every message has its frame, whatever its id: leaving one in the
        // buffer would put every later message one frame behind.
        pe::Frame frame;
        bool ok = pe::read_frame(source, &frame, payload);
        g_stats.syncSkipped.fetch_add(frame.skipped, std::memory_order_relaxed);
        if (frame.oversized) g_stats.oversized.fetch_add(1, std::memory_order_relaxed);
        if (!ok || frame.oversized) {
            g_stats.dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        const uint32_t instance = frame.instance;
        const uint32_t event = frame.event;
        g_stats.frames.fetch_add(1, std::memory_order_relaxed);
        QX_PE_Context ctx = pe::open_context();
        if (msg.code >= QX_PE_MAX_EVENTS || event >= QX_PE_MAX_EVENTS || !ctx ||
            static_cast<uint32_t>(msg.param1) != ctx->token || ctx->eventQueueId != queueId) {
            g_stats.dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        g_stats.served.fetch_add(1, std::memory_order_relaxed);
        serve_frame(ctx, instance, event, payload);
    }
    std::free(payload);
    QX_OSAL_Sem_Post(ch.ended);
    return nullptr;
}

void PE_GetEventStats(QX_PE_EventStats* out) {
    if (!out) return;
    out->messages = g_stats.messages.load();
    out->frames = g_stats.frames.load();
    out->served = g_stats.served.load();
    out->dropped = g_stats.dropped.load();
    out->oversized = g_stats.oversized.load();
    out->syncSkipped = g_stats.syncSkipped.load();
    out->receiveErrors = g_stats.receiveErrors.load();
}

// --- callbacks ----------------------------------------------------------------------

QX_Status PE_RegisterEventSource(QX_PE_Context context, uint32_t sourceObject, uint32_t eventId,
                                 QX_PE_EventCallback callback, void* user, const int32_t* filter) {
    if (!PE_ContextValid(context)) return QX_ERR_BAD_ARGUMENT;
    QX_ASSERT(callback != nullptr);
    QX_ASSERT(!filter || *filter != -1);
    if (eventId >= QX_PE_MAX_EVENTS) return QX_PE_ERR_BAD_EVENT;
    lock_ctx(context);
    PE_ContextPrivate& priv = *context->priv;
    auto& row = context->events[eventId];
    unsigned slot = 0;
    while (slot < QX_PE_EVENT_SLOTS && row[slot].callback) ++slot;
    // A full row subscribes nothing: no slot would ever withdraw it again.
    if (slot == QX_PE_EVENT_SLOTS) {
        unlock_ctx(context);
        return QX_PE_ERR_CALLBACKS_FULL;
    }
    const auto key = std::make_pair(eventId, sourceObject);
    if (!priv.subscriptions.count(key)) {
        QX_Status st = subscription(QX_PE_RPC_EVENT_SUBSCRIBE, context, sourceObject, eventId);
        if (st != QX_OK) {
            unlock_ctx(context);
            return st;
        }
        priv.subscriptions.insert(key);
        context->subscribed[eventId] = 1;
    }
    QX_PE_EventSlot& s = row[slot];
    s.callback = callback;
    s.user = user;
    s.filterOn = filter ? 1 : 0;
    s.filterInstance = filter ? *filter : 0;
    priv.source[eventId][slot] = sourceObject;
    unlock_ctx(context);
    return QX_OK;
}

QX_Status PE_UnregisterEventSource(QX_PE_Context context, uint32_t sourceObject, uint32_t eventId,
                                   QX_PE_EventCallback callback, const int32_t* filter, int matchFilter) {
    if (!PE_ContextValid(context)) return QX_ERR_BAD_ARGUMENT;
    if (eventId >= QX_PE_MAX_EVENTS) return QX_PE_ERR_BAD_EVENT;
    lock_ctx(context);
    if (!context->subscribed[eventId]) {
        unlock_ctx(context);
        return QX_PE_ERR_CALLBACK_NOT_FOUND;
    }
    PE_ContextPrivate& priv = *context->priv;
    auto& row = context->events[eventId];
    const uint32_t* sources = priv.source[eventId];
    int found = -1;
    for (unsigned i = 0; i < QX_PE_EVENT_SLOTS && found < 0; ++i) {
        const QX_PE_EventSlot& s = row[i];
        if (s.callback != callback || sources[i] != sourceObject) continue;
        if (matchFilter && (s.filterOn != (filter ? 1 : 0) || (filter && s.filterInstance != *filter)))
            continue;
        found = static_cast<int>(i);
    }
    if (found < 0) {
        unlock_ctx(context);
        return QX_PE_ERR_CALLBACK_NOT_FOUND;
    }
    row[found].callback = nullptr;
    row[found].user = nullptr;
    QX_Status rc = QX_OK;
    bool left = false;
    for (unsigned i = 0; i < QX_PE_EVENT_SLOTS; ++i)
        left = left || (row[i].callback && sources[i] == sourceObject);
    const auto key = std::make_pair(eventId, sourceObject);
    if (!left && priv.subscriptions.count(key)) {
        rc = subscription(QX_PE_RPC_EVENT_UNSUBSCRIBE, context, sourceObject, eventId);
        if (rc == QX_OK) {
            priv.subscriptions.erase(key);
            auto next = priv.subscriptions.lower_bound(std::make_pair(eventId, 0u));
            context->subscribed[eventId] = next != priv.subscriptions.end() && next->first == eventId;
        }
    }
    unlock_ctx(context);
    // A call of the removed callback may be running: its user argument stays
    // valid until it has ended.
    wait_not_running(context, static_cast<int>(eventId), found);
    return rc;
}

QX_Status QX_PE_RegisterEventCallback(QX_PE_Context context, uint32_t eventId, QX_PE_EventCallback callback,
                                      void* user, const int32_t* filter) {
    return PE_RegisterEventSource(context, 0, eventId, callback, user, filter);
}

QX_Status QX_PE_UnregisterEventCallback(QX_PE_Context context, uint32_t eventId,
                                        QX_PE_EventCallback callback) {
    return PE_UnregisterEventSource(context, 0, eventId, callback, nullptr, 0);
}

QX_Status QX_PE_UnregisterEventCallback(QX_PE_Context context, uint32_t eventId, QX_PE_EventCallback callback,
                                        const int32_t* filter) {
    return PE_UnregisterEventSource(context, 0, eventId, callback, filter, 1);
}
