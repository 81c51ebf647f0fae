// Inside of the shared-memory window: what the remote calls use it for, and
// the driver's cache request record.
#pragma once

#include <stdint.h>

#include "multicpu/cc_internal.h"

namespace qx::cc {

// The window's functions as the remote-call layer takes them (installed by
// QX_CC_SHM_Init, taken away by QX_CC_SHM_Exit).
const RpcShmOps* shm_rpc_ops();

// A remote call to one of the second CPU's own services (20-second limit)
// whose reply must be replyLength bytes. False with *result set when it is
// not: the call's own failure, or QX_ERR_BAD_MESSAGE for a status other than
// 0 or a reply of another length.
bool service_call(uint32_t service, uint32_t fn, uint8_t* buf, uint8_t length, uint8_t replyLength,
                  QX_Status* result);

// Answers the second CPU's own services (allocator, registry) in place of the
// remote call, with QX_CC_RPC_Call's contract: BUF holds *LENGTH request bytes
// and takes at most that many reply bytes. For the fuzz harnesses, which play
// the second CPU; null restores the remote call.
using ServiceCallHook = QX_Status (*)(uint32_t service, uint16_t fn, uint8_t* buf, uint8_t* length,
                                      uint16_t* status);
void set_service_call_hook(ServiceCallHook hook);

// Whether [address, address + length) lies inside one view of the window.
bool shm_range_inside(const void* address, uint64_t length);

// Argument of the cache requests 0x1F01, 0x1F03 and 0x1F05: an address of the
// cached view in this process, and the length of the range.
struct ShmCacheRange {
    uintptr_t address;
    uint32_t size;
};

constexpr unsigned long kShmGetSize = 0x1F07, kShmGetPhys = 0x1F09, kShmInvalidate = 0x1F01, kShmClean = 0x1F03,
                        kShmFlush = 0x1F05;

}  // namespace qx::cc
