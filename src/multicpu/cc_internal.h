// Inside of the inter-CPU layer: block fields, trace stamps, the start and stop
// steps of the OS layer, the cross-CPU queue kind, the shared-memory hook of
// remote calls, and what the tests look at.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "multicpu/qx_cc.h"
#include "osal/byte_order.h"

namespace qx::cc {

// Block offsets.
namespace at {
constexpr size_t srcCpu = 0, srcProc = 1, dstCpu = 2, dstProc = 3, subChannel = 4, type = 6, fill = 7, magic = 8,
                 srcPort = 12, dstPort = 14, payloadLen = 16, attribute = 18, kind = 19, payload = 20;
// Remote-call payload.
constexpr size_t rpcFlags = 20, rpcLength = 21, rpcFunction = 22, rpcStatus = 22, rpcReserved = 24,
                 rpcTrace = 26, rpcReserved2 = 27, rpcData = 28, rpcShmLength = 28, rpcShmHandle = 32;
// Queue payload.
constexpr size_t queueZero = 20, queueLength = 21, queueMsg = 22;
}  // namespace at

constexpr uint8_t kRpcReply = 0x01, kRpcShm = 0x02;
constexpr uint8_t kTypeRaw = 0, kTypePort = 1, kTypeCount = 3;
constexpr uint8_t kQueuePayload = 14;
constexpr unsigned kTraceMax = 48;

inline uint16_t get16(const QX_CC_IccMsg* m, size_t off) { return get_le16(m->bytes + off); }
inline uint32_t get32(const QX_CC_IccMsg* m, size_t off) { return get_le32(m->bytes + off); }
inline void put16(QX_CC_IccMsg* m, size_t off, uint16_t v) { put_le16(m->bytes + off, v); }
inline void put32(QX_CC_IccMsg* m, size_t off, uint32_t v) { put_le32(m->bytes + off, v); }

// Trace stamps of remote-call blocks: point p (0 caller sends, 3 server takes,
// 4 server replies, 6 received from the driver, 7 caller gets the reply) goes
// to offset 123 - 4p when the trace length (clamped to 48) reaches 4p and the
// stamp lies beyond the call's data.
void trace_stamp(QX_CC_IccMsg* m, unsigned point);
// The trace length of a remote-call block, clamped to 48.
unsigned trace_length(const QX_CC_IccMsg* m);

// The driver's service registry by id (records of kind 2, the only kind).
constexpr uint8_t kServiceRecordKind = 2;
// Fills *out with the driver's record of serviceId; QX_OK when it knows it.
QX_Status lookup_service(uint32_t serviceId, QX_CC_ServiceRecord* out);
QX_Status unregister_service(uint32_t serviceId);
// Whether a fixed id (not QX_CC_SERVICE_NEW) belongs to a service already.
bool service_taken(uint32_t serviceId);

// Start and stop steps of QX_OSAL_Init / QX_OSAL_Exit on the process-wide
// channel and dispatcher.
QX_Status channel_open_step();
QX_Status channel_close_step();
QX_Status dispatcher_start_step();
QX_Status dispatcher_stop_step();

// The cross-CPU queue kind of QX_OSAL_MsgQ_Create.
QX_Status create_cross_cpu_queue(QX_OSAL_MsgQ* out, uint32_t serviceId, int depth);

// Parameters above 100 bytes travel in a block of the shared-memory window.
// The window's module installs these; without them such calls fail with
// QX_ERR_NO_MEMORY and such requests are answered with status 1.
struct RpcShmOps {
    void* (*malloc)(uint32_t* handle, uint32_t size);  // handle in: 0
    void* (*getAddr)(uint32_t* handle);
    QX_Status (*free)(uint32_t* handle);
    // Whether [address, address + length) lies inside the window; a block and
    // a length named by the peer are used only when it does.
    bool (*holds)(const void* address, uint64_t length);
};
void set_rpc_shm_ops(const RpcShmOps* ops);

// --- for tests ----------------------------------------------------------------

// Datagrams the channel dropped: not one block, or not from the driver.
uint32_t rejected_datagrams();

struct DispatcherCounts {
    uint32_t dropped, dispatched, receiveErrors, delivered, undeliverable;
};
DispatcherCounts dispatcher_counts(QX_CC_Dispatcher* dispatcher);
// What the dispatcher does with one block it received: dropped when it is not
// for this process or of no known type, port messages handed to their port.
void dispatch_block(QX_CC_Dispatcher* dispatcher, QX_CC_IccMsg* block);

struct CrossQueueCounts {
    uint32_t full, delivered, failed;
};
bool cross_queue_counts(QX_OSAL_MsgQ queue, CrossQueueCounts* out);

}  // namespace qx::cc

// The client slot pool: a slot's index, and its current reply port.
struct QX_CC_RpcSlot;
QX_CC_RpcSlot* RpcSlot_Get(void);
QX_Status RpcSlot_Put(QX_CC_RpcSlot* slot);
uint32_t RpcSlot_Index(const QX_CC_RpcSlot* slot);
void RpcSlotPool_Dump(void);
