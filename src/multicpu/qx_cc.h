// The inter-CPU layer: the driver channel and its 128-byte message blocks, the
// dispatcher thread "MidSrv Task" with its 512 ports, cross-CPU message queues
// and remote calls in both directions.
//
// The layer is started and stopped by QX_OSAL_Init / QX_OSAL_Exit. Without the
// driver's device node (or without its netlink protocol) the process runs with
// no inter-CPU channel: registry requests answer QX_ERR_NOT_READY, sends fail.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cstddef>
#include <type_traits>

#include "osal/qx_osal.h"

// ---------------------------------------------------------------------------
// Message block: 128 bytes exchanged with the driver and the second CPU,
// always read and written byte by byte (little-endian fields).

#define QX_CC_MSG_SIZE         128u
#define QX_CC_MSG_MAX_PAYLOAD  108u
#define QX_CC_PORT_COUNT       512u
#define QX_CC_PORT_MAGIC       0x12345678u
#define QX_CC_PORT_ATTRIBUTE   2u  // the attribute byte of every port of this system
#define QX_CC_KIND_QUEUE       0u  // payload kinds
#define QX_CC_KIND_RPC         1u
#define QX_CC_THIS_CPU         0u
#define QX_CC_SECOND_CPU       1u

typedef struct QX_CC_IccMsg {
    uint8_t bytes[QX_CC_MSG_SIZE];
} QX_CC_IccMsg;
static_assert(sizeof(QX_CC_IccMsg) == QX_CC_MSG_SIZE, "one block, nothing around it");

// Address of a port. As one u32: CPU | process << 8 | port << 16.
typedef struct QX_CC_IccAddr {
    uint8_t cpu;
    uint8_t process;
    uint16_t port;
} QX_CC_IccAddr;
static_assert(sizeof(QX_CC_IccAddr) == 4 && offsetof(QX_CC_IccAddr, process) == 1 &&
              offsetof(QX_CC_IccAddr, port) == 2);

uint32_t QX_CC_IccAddr_ToU32(const QX_CC_IccAddr* addr);
QX_CC_IccAddr QX_CC_IccAddr_FromU32(uint32_t value);

// ---------------------------------------------------------------------------
// Driver channel and the global service registry

// Service id that asks the create calls of cross-CPU objects for a new global id.
#define QX_CC_SERVICE_NEW 0x80000000u
// Services of the second CPU.
#define QX_CC_SVC_SHM  258u
#define QX_CC_SVC_CBUF 259u

// A service as the driver keeps it (16 bytes on the wire, encoded by the
// registry requests).
typedef struct QX_CC_ServiceRecord {
    uint32_t serviceId;  // QX_CC_SERVICE_NEW asks for a new id, written back
    uint8_t recordKind;  // always 2
    uint8_t type;        // 0 message queue, 1 remote-call server
    uint8_t cpu;
    uint8_t process;
    uint16_t port;
    uint32_t size;  // queue slots (depth + 1) or function-table rows
} QX_CC_ServiceRecord;

#define QX_CC_SERVICE_QUEUE 0u
#define QX_CC_SERVICE_RPC   1u

typedef struct QX_CC_IccChannel {
    int socket;         // the driver's receive socket; -1 without a channel
    uint32_t portId;    // netlink port id: the process id
    uint8_t cpu;        // this CPU: 0
    uint8_t process;    // given by the driver, 1..255
    uint32_t waitMs;    // the receive time-out the socket has now (0 = none)
} QX_CC_IccChannel;

// 0 also when the process has no inter-CPU channel (the device node or the
// netlink protocol is missing); QX_ERR_FAILED when a channel is already open,
// the socket cannot be bound or the driver refuses the process. Whatever was
// opened is closed again on failure.
QX_Status QX_CC_ICC_Open(QX_CC_IccChannel* channel);
QX_Status QX_CC_ICC_Close(QX_CC_IccChannel* channel);  // QX_ERR_FAILED when the device was not open
// Waits for one block from the driver. TimedReceive waits at most timeoutMs
// (0 = no limit): QX_ERR_TIMEOUT. A datagram that is not exactly one block
// from the driver is dropped, counted and answered QX_ERR_BAD_MESSAGE;
// QX_ERR_NOT_READY without a channel, QX_ERR_FAILED when receiving fails.
QX_Status QX_CC_ICC_Receive(QX_CC_IccChannel* channel, QX_CC_IccMsg* out);
QX_Status QX_CC_ICC_TimedReceive(QX_CC_IccChannel* channel, QX_CC_IccMsg* out, uint32_t timeoutMs);
// QX_ERR_BAD_ARGUMENT for a destination CPU above 1; QX_ERR_FAILED when the
// device is not open or the write fails; QX_ERR_FULL when the driver has no room.
QX_Status QX_CC_ICC_Send(QX_CC_IccChannel* channel, const QX_CC_IccMsg* msg);
// 0, or -1 when the driver refuses; QX_ERR_BAD_ARGUMENT for null,
// QX_ERR_NOT_READY when the device is not open.
QX_Status QX_CC_ICC_RegisterService(QX_CC_ServiceRecord* record);
QX_Status QX_CC_ICC_UnregisterService(QX_CC_ServiceRecord* record);
QX_Status QX_CC_ICC_LookupService(QX_CC_ServiceRecord* record);
// 0 when the driver knows the id; QX_ERR_NOT_READY without a channel;
// QX_ERR_FAILED otherwise, and always before QX_OSAL_Init.
QX_Status QX_CC_ServiceExists(uint32_t serviceId);

// ---------------------------------------------------------------------------
// Dispatcher and ports

typedef struct QX_CC_Dispatcher QX_CC_Dispatcher;

// Runs on the dispatcher thread with the port's row mutex held; returns quickly.
typedef int (*QX_CC_PortCallback)(void* context, QX_CC_IccMsg* block);

typedef struct QX_CC_Port {
    uint16_t port;
    uint8_t attribute;
    uint8_t kind;
    QX_CC_Dispatcher* dispatcher;  // null once unregistered
} QX_CC_Port;

// The process-wide channel and dispatcher (QX_OSAL_Init starts them).
QX_CC_IccChannel* QX_CC_GetChannel(void);
QX_CC_Dispatcher* QX_CC_GetDispatcher(void);

QX_Status MidSrv_Start(QX_CC_Dispatcher* dispatcher, QX_CC_IccChannel* channel);
QX_Status MidSrv_Stop(QX_CC_Dispatcher* dispatcher);

// port 0: the first free port of 128..511.
QX_Status QX_CC_Port_Register(QX_CC_Port* out, QX_CC_Dispatcher* dispatcher, void* context,
                              QX_CC_PortCallback callback, uint16_t port, uint8_t attribute, uint8_t kind);
QX_Status QX_CC_Port_Unregister(QX_CC_Port* port);
QX_Status QX_CC_Port_Send(QX_CC_Dispatcher* dispatcher, uint16_t sourcePort, const QX_CC_IccAddr* destination,
                          QX_CC_IccMsg* block, uint8_t payloadLength, uint8_t attribute, uint8_t kind);
QX_Status QX_CC_Port_SendMsg(const QX_CC_Port* port, const QX_CC_IccAddr* destination, QX_CC_IccMsg* block,
                             uint8_t payloadLength);
QX_Status QX_CC_Port_IsBound(QX_CC_Dispatcher* dispatcher, uint16_t port);

// ---------------------------------------------------------------------------
// Cross-CPU message queues (QX_OSAL_MsgQ_Create with QX_OSAL_MSGQ_CROSS_CPU):
// creating under an id the driver already knows gives QX_ERR_IN_USE.

QX_Status QX_OSAL_MsgQ_SendToId(uint32_t serviceId, const QX_OSAL_Msg* msg);
QX_Status QX_OSAL_MsgQ_SendToAddr(const QX_CC_IccAddr* addr, const QX_OSAL_Msg* msg);

// ---------------------------------------------------------------------------
// Remote calls

#define QX_CC_RPC_STATUS_OK          0u
#define QX_CC_RPC_STATUS_FAILED      1u
#define QX_CC_RPC_STATUS_NO_FUNCTION 2u
#define QX_CC_RPC_STATUS_NO_HANDLER  4u
#define QX_CC_RPC_STATUS_BUSY        5u

#define QX_CC_RPC_MAX_INLINE  100u  // larger parameters travel in shared memory
#define QX_CC_RPC_MAX_PARAMS  252u  // a packed parameter block
#define QX_CC_RPC_TABLE_END   0xFFFFu
#define QX_CC_RPC_MAX_SLOTS   64u
#define QX_CC_RPC_MAX_THREADS 16u

// Reads its parameters and writes its reply into the same buffer, sets
// *length to the reply length and *status; a non-zero result is status 1.
typedef int (*QX_CC_RpcHandler)(uint16_t* status, void* parameters, uint8_t* length, int reserved);

typedef struct QX_CC_RpcFuncEntry {
    uint16_t id;  // QX_CC_RPC_TABLE_END ends the table
    QX_CC_RpcHandler handler;
} QX_CC_RpcFuncEntry;

typedef struct QX_CC_RpcServerObject* QX_CC_RpcServer;

// *length: in, the parameter length and the room for the reply; out, the reply
// length. 0 when a reply arrived (the server's verdict is in *status);
// QX_ERR_BAD_MESSAGE (status 1, no bytes) for a reply longer than 100 inline
// bytes or than the room; QX_ERR_TIMEOUT after timeoutNs (0 = no limit);
// QX_ERR_FAILED without a free slot; the lookup's or the send's failure.
QX_Status QX_CC_RPC_Call(uint32_t serviceId, uint16_t functionId, void* parameters, uint8_t* length,
                         uint16_t* status, uint64_t timeoutNs);
// Serves table (copied, sorted by id) under serviceId (QX_CC_SERVICE_NEW for a
// new id); QX_ERR_IN_USE when the driver already knows the id.
QX_Status QX_CC_RPC_CreateServer(QX_CC_RpcServer* out, uint32_t serviceId, const QX_CC_RpcFuncEntry* table);
QX_Status QX_CC_RPC_DestroyServer(QX_CC_RpcServer* server);
uint32_t QX_CC_RPC_GetServiceId(QX_CC_RpcServer server);  // 0 for null

QX_Status RpcSlotPool_Init(void);
QX_Status RpcSlotPool_Exit(void);

// Parameter packing: pieces are copied one after another. The result is the
// total, or 0 when the buffer or a piece is null, a size is negative, or the
// total would pass 252 bytes.
typedef struct QX_CC_RpcPiece {
    const void* data;
    size_t size;
} QX_CC_RpcPiece;
typedef struct QX_CC_RpcOutPiece {
    void* data;
    size_t size;
} QX_CC_RpcOutPiece;

int QX_CC_RPC_PackPieces(void* buffer, const QX_CC_RpcPiece* pieces, int count);
int QX_CC_RPC_UnpackPieces(const void* buffer, const QX_CC_RpcOutPiece* pieces, int count);

namespace qx::cc::detail {

template <typename S>
size_t piece_size(S size) {
    static_assert(std::is_integral_v<S>, "a piece's size is an integer");
    if constexpr (std::is_signed_v<S>) {
        if (size < 0) return SIZE_MAX;  // refused by the size check
    }
    // A 64-bit size on the 32-bit board must not wrap into a small one.
    if constexpr (sizeof(S) > sizeof(size_t)) {
        if (static_cast<std::make_unsigned_t<S>>(size) > SIZE_MAX) return SIZE_MAX;
    }
    return static_cast<size_t>(size);
}

template <typename Piece, typename P, typename S, typename... Rest>
void collect(Piece* out, P pointer, S size, Rest... rest) {
    static_assert(std::is_pointer_v<P> || std::is_null_pointer_v<P>, "pieces come as (pointer, size) pairs");
    out->data = pointer;
    out->size = piece_size(size);
    if constexpr (sizeof...(Rest) > 0) collect(out + 1, rest...);
}

// Gathers the (pointer, size) pairs into pieces and hands them to fn.
template <typename Piece, typename Buffer, typename... Pairs>
int with_pieces(int (*fn)(Buffer, const Piece*, int), Buffer buffer, int count, Pairs... pairs) {
    static_assert(sizeof...(Pairs) % 2 == 0, "pieces come as (pointer, size) pairs");
    constexpr int n = static_cast<int>(sizeof...(Pairs) / 2);
    if (count != n) return 0;
    if constexpr (n == 0) {
        return fn(buffer, nullptr, 0);
    } else {
        Piece pieces[n];
        collect(pieces, pairs...);
        return fn(buffer, pieces, n);
    }
}

}  // namespace qx::cc::detail

// QX_CC_RPC_PackParams(buffer, count, piece1, size1, piece2, size2, ...)
template <typename... Pairs>
int QX_CC_RPC_PackParams(void* buffer, int count, Pairs... pairs) {
    return qx::cc::detail::with_pieces<QX_CC_RpcPiece, void*>(QX_CC_RPC_PackPieces, buffer, count, pairs...);
}

// QX_CC_RPC_UnpackParams(buffer, count, out1, size1, out2, size2, ...)
template <typename... Pairs>
int QX_CC_RPC_UnpackParams(const void* buffer, int count, Pairs... pairs) {
    return qx::cc::detail::with_pieces<QX_CC_RpcOutPiece, const void*>(QX_CC_RPC_UnpackPieces, buffer, count,
                                                                       pairs...);
}
