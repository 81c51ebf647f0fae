// The dispatcher "MidSrv Task": receives every block of this process from the
// driver and hands port messages to the callback bound to their port.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "multicpu/cc_internal.h"

namespace {

using namespace qx::cc;

constexpr uint32_t kRunning = 1;
constexpr uint32_t kPriority = 16;
constexpr uint32_t kReceiveWaitMs = 200;  // how often the thread looks at the running bit
constexpr uint32_t kBackoffMaxMs = 100;
constexpr uint16_t kFirstFreePort = 128;
constexpr int kFullRetries = 100;
constexpr unsigned kSubChannels = 5;

struct PortRow {
    std::atomic<QX_OSAL_Mutex> mutex{nullptr};  // made when the port is first claimed
    void* context = nullptr;                     // these two under the row mutex
    QX_CC_PortCallback callback = nullptr;
};

struct PortTable {
    QX_OSAL_Mutex tableMutex = nullptr;
    PortRow rows[QX_CC_PORT_COUNT];
    std::atomic<uint32_t> delivered{0}, undeliverable{0}, sent{0}, failed{0};
};

}  // namespace

struct QX_CC_Dispatcher {
    QX_CC_IccChannel* channel = nullptr;
    QX_OSAL_Task task = nullptr;
    std::atomic<PortTable*> ports{nullptr};  // the port-message handler
    std::atomic<uint32_t> users{0};          // port calls inside the table (see TableUse)
    std::atomic<uint32_t> flags{0};
    std::atomic<uint32_t> dropped{0}, dispatched{0}, receiveErrors{0};
    // The raw handler: sends the stop block.
    std::atomic<uint32_t> rawSent{0}, rawFailed{0}, rawFull[kSubChannels] = {};
};

namespace {

QX_CC_Dispatcher g_dispatcher;

// Longest wait of MidSrv_Stop for port calls still inside the table; a table
// that is still in use then is left allocated rather than freed under them.
constexpr int kUsersWaitMs = 5000;

// A port call's hold on the port table: counted before the table is looked
// up, so that MidSrv_Stop, which takes the table away first and then waits for
// the count to drop, never frees it under a call (both in one total order).
class TableUse {
public:
    explicit TableUse(QX_CC_Dispatcher* d) : d_(d) {
        d_->users.fetch_add(1);
        table_ = d_->ports.load();
        if (!table_) d_->users.fetch_sub(1);  // nothing to hold
    }
    ~TableUse() {
        if (table_) d_->users.fetch_sub(1);
    }
    TableUse(const TableUse&) = delete;
    TableUse& operator=(const TableUse&) = delete;
    PortTable* table() const { return table_; }

private:
    QX_CC_Dispatcher* d_;
    PortTable* table_;
};

bool running(QX_CC_Dispatcher* d) { return d->flags.load() & kRunning; }

QX_Status raw_send(QX_CC_Dispatcher* d, QX_CC_IccMsg* m) {
    if (m->bytes[at::dstCpu] > QX_CC_SECOND_CPU) return QX_ERR_BAD_ARGUMENT;
    m->bytes[at::dstCpu] = 0;
    m->bytes[at::srcCpu] = 0;
    QX_Status st = QX_CC_ICC_Send(d->channel, m);
    if (st == QX_OK) {
        ++d->rawSent;
    } else {
        ++d->rawFailed;
        uint16_t sub = get16(m, at::subChannel);
        if (st == QX_ERR_FULL && sub < kSubChannels) ++d->rawFull[sub];
    }
    return st;
}

int port_table_receive(PortTable* t, QX_CC_IccMsg* m) {
    uint16_t port = get16(m, at::dstPort);
    if (port >= QX_CC_PORT_COUNT) {
        ++t->undeliverable;
        return QX_ERR_FAILED;
    }
    if (port == 0) {  // "no port": accepted and dropped
        ++t->delivered;
        return QX_OK;
    }
    PortRow& row = t->rows[port];
    if (QX_OSAL_Mutex mutex = row.mutex.load(std::memory_order_acquire)) {
        QX_ASSERT(QX_OSAL_Mutex_Lock(mutex) == QX_OK);
        if (row.context && row.callback) {
            int rc = row.callback(row.context, m);
            QX_ASSERT(QX_OSAL_Mutex_Unlock(mutex) == QX_OK);
            ++t->delivered;
            return rc;
        }
        QX_ASSERT(QX_OSAL_Mutex_Unlock(mutex) == QX_OK);
    }
    ++t->undeliverable;
    return QX_ERR_FAILED;
}

void sleep_while_running(QX_CC_Dispatcher* d, uint32_t ms) {
    for (uint32_t slept = 0; slept < ms && running(d); slept += 10) QX_OSAL_Task_Sleep(10);
}

void* midsrv_thread(void* arg) {
    auto* d = static_cast<QX_CC_Dispatcher*>(arg);
    if (!d || !d->channel) return nullptr;
    QX_CC_IccMsg block;
    uint32_t backoff = 0;
    while (running(d)) {
        QX_Status st = QX_CC_ICC_TimedReceive(d->channel, &block, kReceiveWaitMs);
        if (st == QX_ERR_TIMEOUT || st == QX_ERR_BAD_MESSAGE) continue;
        if (st != QX_OK) {
            // A failing socket: back off instead of spinning at real-time priority.
            ++d->receiveErrors;
            backoff = backoff ? std::min(backoff * 2, kBackoffMaxMs) : 1;
            sleep_while_running(d, backoff);
            continue;
        }
        backoff = 0;
        dispatch_block(d, &block);
    }
    return nullptr;
}

void destroy_port_table(PortTable* t) {
    QX_ASSERT(QX_OSAL_Mutex_Lock(t->tableMutex) == QX_OK);
    for (PortRow& row : t->rows) {
        QX_OSAL_Mutex m = row.mutex.load();
        if (!m) continue;
        QX_ASSERT(QX_OSAL_Mutex_Lock(m) == QX_OK);
        row.context = nullptr;
        row.callback = nullptr;
        row.mutex.store(nullptr);
        QX_ASSERT(QX_OSAL_Mutex_Unlock(m) == QX_OK);
        if (QX_OSAL_Mutex_Destroy(&m) != QX_OK) break;
    }
    QX_ASSERT(QX_OSAL_Mutex_Unlock(t->tableMutex) == QX_OK);
    QX_OSAL_Mutex_Destroy(&t->tableMutex);
    delete t;
}

// Returns with the row's mutex held when the port is free.
QX_Status claim(PortTable* t, uint16_t port) {
    PortRow& row = t->rows[port];
    QX_ASSERT(QX_OSAL_Mutex_Lock(t->tableMutex) == QX_OK);
    QX_Status st = QX_OK;
    if (QX_OSAL_Mutex m = row.mutex.load()) {
        QX_ASSERT(QX_OSAL_Mutex_Lock(m) == QX_OK);
        if (row.context || row.callback) {
            QX_ASSERT(QX_OSAL_Mutex_Unlock(m) == QX_OK);
            st = QX_ERR_IN_USE;
        }
    } else {
        st = QX_OSAL_Mutex_Create(&m);
        if (st == QX_OK) {
            QX_ASSERT(QX_OSAL_Mutex_Lock(m) == QX_OK);
            row.mutex.store(m, std::memory_order_release);
        }
    }
    QX_ASSERT(QX_OSAL_Mutex_Unlock(t->tableMutex) == QX_OK);
    return st;
}

}  // namespace

namespace qx::cc {

void dispatch_block(QX_CC_Dispatcher* d, QX_CC_IccMsg* block) {
    uint8_t type = block->bytes[at::type];
    uint8_t proc = block->bytes[at::dstProc];
    if (type >= kTypeCount || (proc != 0 && proc != d->channel->process)) {
        ++d->dropped;
        return;
    }
    ++d->dispatched;
    if (type == kTypePort) {
        TableUse use(d);
        if (PortTable* t = use.table()) port_table_receive(t, block);
    }
    // Types 0 (raw) and 2 have nothing to do on receipt.
}

QX_Status dispatcher_start_step() { return MidSrv_Start(&g_dispatcher, QX_CC_GetChannel()); }
QX_Status dispatcher_stop_step() { return MidSrv_Stop(&g_dispatcher); }

DispatcherCounts dispatcher_counts(QX_CC_Dispatcher* d) {
    DispatcherCounts c{d->dropped.load(), d->dispatched.load(), d->receiveErrors.load(), 0, 0};
    TableUse use(d);
    if (PortTable* t = use.table()) {
        c.delivered = t->delivered.load();
        c.undeliverable = t->undeliverable.load();
    }
    return c;
}

}  // namespace qx::cc

QX_CC_Dispatcher* QX_CC_GetDispatcher(void) { return &g_dispatcher; }

QX_Status MidSrv_Start(QX_CC_Dispatcher* d, QX_CC_IccChannel* channel) {
    if (!d || !channel) return QX_ERR_BAD_ARGUMENT;
    if (d->ports.load()) return QX_ERR_FAILED;  // already running
    auto* t = new (std::nothrow) PortTable;
    if (!t) return QX_ERR_NO_MEMORY;
    QX_Status st = QX_OSAL_Mutex_Create(&t->tableMutex);
    if (st != QX_OK) {
        delete t;
        return st;
    }
    d->channel = channel;
    d->dropped = 0;
    d->dispatched = 0;
    d->ports.store(t);
    d->flags.fetch_or(kRunning);
    // Without a channel nothing can arrive: the port table serves, no thread waits.
    if (channel->socket < 0) return QX_OK;
    st = QX_OSAL_Task_CreateNamed(&d->task, midsrv_thread, d, kPriority, "MidSrv Task", 0, 0, 0);
    if (st != QX_OK) {
        d->flags.fetch_and(~kRunning);
        d->ports.store(nullptr);
        destroy_port_table(t);
    }
    return st;
}

QX_Status MidSrv_Stop(QX_CC_Dispatcher* d) {
    if (!d || !d->channel) return QX_ERR_BAD_ARGUMENT;
    d->flags.fetch_and(~kRunning);
    if (d->channel->socket >= 0) {
        // Wake the thread at once; without the block it still sees the bit
        // within one receive wait.
        QX_CC_IccMsg stop;
        std::memset(stop.bytes, 0, sizeof stop.bytes);
        stop.bytes[at::dstCpu] = d->channel->cpu;
        stop.bytes[at::dstProc] = d->channel->process;
        stop.bytes[at::type] = kTypeRaw;
        put32(&stop, at::magic, 1);
        raw_send(d, &stop);
    }
    if (d->task) {
        QX_Status st = QX_OSAL_Task_Join(&d->task);
        if (st != QX_OK) return st;
        d->task = nullptr;
    }
    if (PortTable* t = d->ports.exchange(nullptr)) {
        // Calls that come now find no table; once the count has been seen at
        // 0, no call holds this one (a passing call that found none may still
        // show in the count for a moment).
        bool idle = false;
        for (int waited = 0; !idle && waited <= kUsersWaitMs; ++waited) {
            idle = d->users.load() == 0;
            if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (idle)
            destroy_port_table(t);
        else
            std::fprintf(stderr, "MidSrv_Stop: port calls still running, the port table is kept\n");
    }
    return QX_OK;
}

QX_Status QX_CC_Port_Register(QX_CC_Port* out, QX_CC_Dispatcher* d, void* context, QX_CC_PortCallback callback,
                              uint16_t port, uint8_t attribute, uint8_t kind) {
    if (!out || !d || !context || !callback || port >= QX_CC_PORT_COUNT) return QX_ERR_BAD_ARGUMENT;
    TableUse use(d);
    PortTable* t = use.table();
    if (!t) return QX_ERR_NOT_READY;
    QX_Status st = QX_ERR_FULL;
    if (port != 0) {
        st = claim(t, port);
    } else {
        for (uint16_t p = kFirstFreePort; p < QX_CC_PORT_COUNT; ++p) {
            if (claim(t, p) == QX_OK) {
                port = p;
                st = QX_OK;
                break;
            }
        }
    }
    if (st != QX_OK) return st;
    // The port record is complete before the first block can reach the callback.
    *out = QX_CC_Port{port, attribute, kind, d};
    PortRow& row = t->rows[port];
    row.context = context;
    row.callback = callback;
    QX_ASSERT(QX_OSAL_Mutex_Unlock(row.mutex.load()) == QX_OK);
    return QX_OK;
}

QX_Status QX_CC_Port_Unregister(QX_CC_Port* p) {
    if (!p || !p->dispatcher || p->port >= QX_CC_PORT_COUNT) return QX_ERR_BAD_ARGUMENT;
    TableUse use(p->dispatcher);
    PortTable* t = use.table();
    if (!t) return QX_ERR_NOT_READY;
    PortRow& row = t->rows[p->port];
    QX_OSAL_Mutex m = row.mutex.load();
    if (!m) return QX_ERR_NOT_FOUND;
    QX_ASSERT(QX_OSAL_Mutex_Lock(m) == QX_OK);  // waits for a callback in progress
    row.context = nullptr;
    row.callback = nullptr;
    QX_ASSERT(QX_OSAL_Mutex_Unlock(m) == QX_OK);
    p->dispatcher = nullptr;
    return QX_OK;
}

QX_Status QX_CC_Port_Send(QX_CC_Dispatcher* d, uint16_t sourcePort, const QX_CC_IccAddr* dst, QX_CC_IccMsg* m,
                          uint8_t payloadLength, uint8_t attribute, uint8_t kind) {
    if (!d || !dst || !m || sourcePort >= QX_CC_PORT_COUNT || dst->port >= QX_CC_PORT_COUNT ||
        dst->cpu > QX_CC_SECOND_CPU || payloadLength > QX_CC_MSG_MAX_PAYLOAD)
        return QX_ERR_BAD_ARGUMENT;
    TableUse use(d);
    PortTable* t = use.table();
    if (!t) return QX_ERR_NOT_READY;
    uint8_t* b = m->bytes;
    b[at::srcCpu] = d->channel->cpu;
    b[at::srcProc] = d->channel->process;
    b[at::dstCpu] = dst->cpu;
    b[at::dstProc] = dst->process;
    put16(m, at::subChannel, 0);
    b[at::type] = kTypePort;
    b[at::fill] = 0xFF;
    put32(m, at::magic, QX_CC_PORT_MAGIC);
    put16(m, at::srcPort, sourcePort);
    put16(m, at::dstPort, dst->port);
    put16(m, at::payloadLen, payloadLength);
    b[at::attribute] = attribute;
    b[at::kind] = kind;
    QX_Status st = QX_CC_ICC_Send(d->channel, m);
    for (int retry = 0; st == QX_ERR_FULL && retry < kFullRetries; ++retry) {
        ++t->failed;
        QX_OSAL_Task_Yield();
        st = QX_CC_ICC_Send(d->channel, m);
    }
    if (st == QX_OK)
        ++t->sent;
    else
        ++t->failed;
    return st;
}

QX_Status QX_CC_Port_SendMsg(const QX_CC_Port* port, const QX_CC_IccAddr* dst, QX_CC_IccMsg* m,
                             uint8_t payloadLength) {
    if (!port || !dst || !m || payloadLength > QX_CC_MSG_MAX_PAYLOAD) return QX_ERR_NOT_READY;
    return QX_CC_Port_Send(port->dispatcher, port->port, dst, m, payloadLength, port->attribute, port->kind);
}

QX_Status QX_CC_Port_IsBound(QX_CC_Dispatcher* d, uint16_t port) {
    if (!d || port >= QX_CC_PORT_COUNT) return QX_ERR_NOT_READY;
    TableUse use(d);
    PortTable* t = use.table();
    if (!t) return QX_ERR_NOT_READY;
    PortRow& row = t->rows[port];
    QX_OSAL_Mutex m = row.mutex.load();
    if (!m) return QX_ERR_NOT_READY;
    QX_ASSERT(QX_OSAL_Mutex_Lock(m) == QX_OK);
    bool bound = row.context && row.callback;
    QX_ASSERT(QX_OSAL_Mutex_Unlock(m) == QX_OK);
    return bound ? QX_OK : QX_ERR_NOT_READY;
}
