// Direct calls to the graphics server (remote calls to its service), and the
// limit of every call on the server.
#include <string.h>

#include <chrono>

#include "gfx/gfx_internal.h"
#include "multicpu/qx_cc.h"
#include "osal/byte_order.h"

namespace gfx {
namespace {
std::atomic<uint32_t> g_waitLimitMs{20000};
}
void set_wait_limit_ms(uint32_t ms) { g_waitLimitMs.store(ms); }
uint32_t wait_limit_ms() { return g_waitLimitMs.load(); }
Clock::time_point call_deadline() { return Clock::now() + std::chrono::milliseconds(wait_limit_ms()); }

// The runtime's registry refuses (no such service: no graphics server runs, no
// queue id left) with a bare -1, which is no status of this client.
QX_Status client_status(QX_Status rc) { return rc == static_cast<QX_Status>(-1) ? QX_ERR_FAILED : rc; }
}  // namespace gfx

using namespace gfx;

namespace {
// One direct call that ends by the deadline at the latest.
QX_Status rpc_call(uint16_t function, void* block, uint8_t* length, Clock::time_point deadline) {
    if (!block || !length || *length == 0) return QX_ERR_BAD_ARGUMENT;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left <= 0) return QX_ERR_TIMEOUT;
    uint16_t status = 0;
    QX_Status rc = QX_CC_RPC_Call(GFX_SERVICE_ID, function, block, length, &status, static_cast<uint64_t>(left));
    if (rc != QX_OK) return client_status(rc);
    return status;
}

}  // namespace

QX_Status GfxRpcCall(uint16_t function, void* block, uint8_t* length) {
    // A second CPU that stops with the call in its hands never answers: the call
    // ends at the limit of every wait on the server.
    return rpc_call(function, block, length, call_deadline());
}

QX_Status GfxKickServer(const uint8_t* packet, Clock::time_point deadline) {
    // The server may write a reply into the block: it gets a copy, never the packet.
    uint8_t header[kHeader];
    memcpy(header, packet, kHeader);
    uint8_t len = kHeader;
    return rpc_call(GFX_RPC_KICK, header, &len, deadline);
}

QX_Status GfxQueryServer(uint32_t, uint32_t* value) {
    uint8_t block[16] = {};
    uint8_t len = 16;
    QX_Status rc = GfxRpcCall(GFX_RPC_QUERY, block, &len);
    if (rc != QX_OK) return rc;
    if (len < 8) return QX_ERR_BAD_MESSAGE;
    uint32_t result = qx::get_le32(block);
    if (result == 0 && value) *value = qx::get_le32(block + 4);
    return static_cast<QX_Status>(result);
}
