// Cross-CPU message queues: a queue bound to a port of this process and
// registered under a global service id, so that the second CPU (or any
// process) can send to it. The dispatcher thread delivers each queue block
// into the queue's message store.

#include <atomic>
#include <cstring>
#include <new>

#include "multicpu/cc_internal.h"
#include "osal/msgq_internal.h"

namespace {

using namespace qx::cc;

// Each queue made by create_cross_cpu_queue is one of these, and its ops point at kCrossOps. The
// dispatcher thread fills store through deliver, and readers empty it through cross_receive or
// cross_try_receive. A serviceId of 0 and a false portBound tell cross_destroy that registration
// or binding never succeeded, so it skips undoing them.
struct CrossQueue : QX_OSAL_MsgQObject {
    uint32_t serviceId = 0;
    QX_CC_Port port{};
    bool portBound = false;
    qx::osal::MsgStore store;
    // Set to 1 when store.put reports QX_ERR_FULL. It is cleared to 0 by a later successful put,
    // or by a successful take, which frees a place.
    std::atomic<uint32_t> full{0};  // a message was lost to a full store; cleared when room returns
    std::atomic<uint32_t> failed{0}, delivered{0};
};

// The cast holds only for queues whose ops are kCrossOps, which cross_queue_counts checks before
// using it.
CrossQueue* cross(QX_OSAL_MsgQ q) { return static_cast<CrossQueue*>(q); }

// Builds this process's own cpu and process address from the channel, combined with the given
// port.
QX_CC_IccAddr own_address(uint16_t port) {
    const QX_CC_IccChannel* ch = QX_CC_GetChannel();
    return QX_CC_IccAddr{ch->cpu, ch->process, port};
}

// Port callback, run on the dispatcher thread with the port row mutex held. It refuses blocks of
// another kind and blocks whose length byte exceeds the wire size. Otherwise it decodes the
// message into the store. Its return value reaches port_table_receive, which passes it to
// dispatch_block, which ignores it.
int deliver(void* context, QX_CC_IccMsg* m) {
    auto* q = static_cast<CrossQueue*>(context);
    if (m->bytes[at::kind] != QX_CC_KIND_QUEUE || m->bytes[at::queueLength] > QX_OSAL_MSG_WIRE_SIZE) {
        ++q->failed;
        return QX_ERR_UNEXPECTED;
    }
    QX_OSAL_Msg msg;
    QX_OSAL_Msg_Decode(m->bytes + at::queueMsg, &msg);
    QX_Status st = q->store.put(msg);
    if (st != QX_OK) {
        ++q->failed;
        if (st == QX_ERR_FULL) q->full = 1;
        return st;
    }
    q->full = 0;
    ++q->delivered;
    return QX_OK;
}

// A send on a local queue still goes through the service lookup and QX_CC_Port_Send; it does not
// write the store directly.
QX_Status cross_send(QX_OSAL_MsgQ q, const QX_OSAL_Msg* msg) { return QX_OSAL_MsgQ_SendToId(cross(q)->serviceId, msg); }

QX_Status cross_receive(QX_OSAL_MsgQ q, QX_OSAL_Msg* out, uint32_t timeoutMs) {
    QX_Status st = cross(q)->store.take(out, timeoutMs);
    if (st == QX_OK) cross(q)->full = 0;
    return st;
}

QX_Status cross_try_receive(QX_OSAL_MsgQ q, QX_OSAL_Msg* out) {
    QX_Status st = cross(q)->store.tryTake(out);
    if (st == QX_OK) cross(q)->full = 0;
    return st;
}

uint32_t cross_get_id(QX_OSAL_MsgQ q) { return cross(q)->serviceId; }

uint32_t cross_get_addr(QX_OSAL_MsgQ q) {
    QX_CC_IccAddr a = own_address(cross(q)->port.port);
    return QX_CC_IccAddr_ToU32(&a);
}

// Also unwinds a half-made queue. The service is unregistered first so lookups stop finding it,
// then the port is unbound, then the object is deleted. The object is deleted even when a step
// fails, and the first failure is what returns.
QX_Status cross_destroy(QX_OSAL_MsgQ q) {
    CrossQueue* c = cross(q);
    QX_Status first = QX_OK;
    if (c->serviceId) first = unregister_service(c->serviceId);
    if (c->portBound) {
        // Waits for a delivery in progress; unbound also when the driver refused.
        QX_Status st = QX_CC_Port_Unregister(&c->port);
        if (first == QX_OK) first = st;
    }
    delete c;
    return first;
}

// The address of this table is what identifies a cross-CPU queue in cross_queue_counts.
const QX_OSAL_MsgQOps kCrossOps = {
    QX_OSAL_MSGQ_CROSS_CPU, cross_send, cross_receive, cross_try_receive, cross_get_id, cross_get_addr, cross_destroy,
};

// Only the payload is zeroed, because QX_CC_Port_Send fills every header field it uses. The length
// byte is set to the full wire size, which deliver checks on arrival. Source port 0 marks no reply
// port.
QX_Status send_block(const QX_CC_IccAddr* addr, const QX_OSAL_Msg* msg) {
    QX_CC_IccMsg m;
    std::memset(m.bytes + at::payload, 0, QX_CC_MSG_MAX_PAYLOAD);
    m.bytes[at::queueLength] = QX_OSAL_MSG_WIRE_SIZE;
    QX_Status st = QX_OSAL_Msg_Encode(msg, m.bytes + at::queueMsg);
    if (st != QX_OK) return st;
    return QX_CC_Port_Send(QX_CC_GetDispatcher(), 0, addr, &m, kQueuePayload, QX_CC_PORT_ATTRIBUTE,
                           QX_CC_KIND_QUEUE);
}

}  // namespace

namespace qx::cc {

// Steps run in order: store, port, then service record. Port 0 asks QX_CC_Port_Register for the
// first free port from 128 up. Any failure is undone through cross_destroy. service_taken is only
// an early check, since QX_CC_ICC_RegisterService can still refuse.
QX_Status create_cross_cpu_queue(QX_OSAL_MsgQ* out, uint32_t serviceId, int depth) {
    if (depth < 1) return QX_ERR_BAD_ARGUMENT;
    if (service_taken(serviceId)) return QX_ERR_IN_USE;
    auto* q = new (std::nothrow) CrossQueue;
    if (!q) return QX_ERR_NO_MEMORY;
    q->ops = &kCrossOps;
    QX_Status st = q->store.init(depth);
    if (st == QX_OK) {
        st = QX_CC_Port_Register(&q->port, QX_CC_GetDispatcher(), q, deliver, 0, QX_CC_PORT_ATTRIBUTE,
                                 QX_CC_KIND_QUEUE);
        q->portBound = st == QX_OK;
    }
    if (st == QX_OK) {
        QX_CC_IccAddr self = own_address(q->port.port);
        QX_CC_ServiceRecord r{serviceId, kServiceRecordKind, QX_CC_SERVICE_QUEUE, self.cpu, self.process,
                              self.port, static_cast<uint32_t>(depth) + 1};
        st = QX_CC_ICC_RegisterService(&r);
        // The id kept is the one the record holds after registration.
        if (st == QX_OK) q->serviceId = r.serviceId;
    }
    if (st != QX_OK) {
        cross_destroy(q);
        return st;
    }
    *out = q;
    return QX_OK;
}

// Returns false for a null queue, a null out pointer, or a queue that is not cross-CPU.
bool cross_queue_counts(QX_OSAL_MsgQ queue, CrossQueueCounts* out) {
    if (!queue || queue->ops != &kCrossOps || !out) return false;
    CrossQueue* c = cross(queue);
    *out = CrossQueueCounts{c->full.load(), c->delivered.load(), c->failed.load()};
    return true;
}

}  // namespace qx::cc

// Errors from the lookup return unchanged; otherwise the message goes to the address in the
// service record.
QX_Status QX_OSAL_MsgQ_SendToId(uint32_t serviceId, const QX_OSAL_Msg* msg) {
    if (!msg) return QX_ERR_BAD_ARGUMENT;
    QX_CC_ServiceRecord r;
    QX_Status st = lookup_service(serviceId, &r);
    if (st != QX_OK) return st;
    QX_CC_IccAddr a{r.cpu, r.process, r.port};
    return send_block(&a, msg);
}

// Same bounds QX_CC_Port_Send applies, checked before the message is encoded.
QX_Status QX_OSAL_MsgQ_SendToAddr(const QX_CC_IccAddr* addr, const QX_OSAL_Msg* msg) {
    if (!addr || !msg || addr->cpu > QX_CC_SECOND_CPU || addr->port >= QX_CC_PORT_COUNT) return QX_ERR_BAD_ARGUMENT;
    return send_block(addr, msg);
}
