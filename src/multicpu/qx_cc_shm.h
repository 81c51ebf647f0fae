// The shared-memory window: one range of physical memory that both CPUs see,
// mapped twice by this process (an uncached view through "/dev/QX_CC_SHM0",
// a cached view through "/dev/QX_CC_SHM1"), and the client of the second
// CPU's allocator service (258), which hands out blocks of the window.
//
// A block is named by a QX_CC_ShmHandle and located by its physical address,
// which is turned into an address of one of the views. The window is mapped
// by QX_OSAL_Init and unmapped by QX_OSAL_Exit; without the device nodes the
// process runs without a window (every allocation yields null).
#pragma once

#include <stdint.h>

#include "osal/qx_types.h"

typedef uint32_t QX_CC_ShmHandle;

// Answers of the driver when it gives none.
#define QX_CC_SHM_DEFAULT_SIZE            0x0EEFF000u
#define QX_CC_SHM_DEFAULT_UNCACHED_PHYS   0x51101000u
#define QX_CC_SHM_DEFAULT_CACHED_PHYS     0x11101000u

// Functions of the allocator service.
#define QX_CC_SHM_FN_MALLOC        1u
#define QX_CC_SHM_FN_GETADDR       2u
#define QX_CC_SHM_FN_RELEASE       3u
#define QX_CC_SHM_FN_FREE          4u
#define QX_CC_SHM_FN_GETINFO       5u
#define QX_CC_SHM_FN_MALLOC_POOL2  6u
#define QX_CC_SHM_FN_GETADDR_POOL2 7u
#define QX_CC_SHM_FN_RELEASE_POOL2 8u
#define QX_CC_SHM_FN_FREE_POOL2    9u
#define QX_CC_SHM_TIMEOUT_NS       20000000000ull

#define QX_CC_SHM_INFO_SIZE 20u

// 0 also without the device nodes; QX_ERR_FAILED when the window is mapped
// already, a node cannot be opened for another reason than its absence, or a
// view cannot be mapped (nothing stays open then).
QX_Status QX_CC_SHM_Init(void);
// Unmaps and closes whatever is open; 0 also when nothing was.
QX_Status QX_CC_SHM_Exit(void);

// A new block of size bytes: its handle goes to *handle (0 going in), the
// result is its address in the view that holds its physical address (the
// uncached view first). Null for size 0, a failed call, or an address the
// views do not hold (the block is freed again then).
void* QX_CC_SHM_Malloc(QX_CC_ShmHandle* handle, uint32_t size);
void* QX_CC_SHM_GetAddr(QX_CC_ShmHandle* handle);
// The allocator's result; QX_ERR_BAD_MESSAGE for a reply of the wrong shape.
QX_Status QX_CC_SHM_Release(void* address);
QX_Status QX_CC_SHM_Free(QX_CC_ShmHandle* handle);  // QX_ERR_BAD_ARGUMENT for null or 0
QX_Status QX_CC_SHM_GetInfo(void* info);             // 20 bytes out
// The same on the allocator's second pool.
void* QX_CC_SHM_MallocPool2(QX_CC_ShmHandle* handle, uint32_t size);
void* QX_CC_SHM_GetAddrPool2(QX_CC_ShmHandle* handle);
QX_Status QX_CC_SHM_ReleasePool2(void* address);
QX_Status QX_CC_SHM_FreePool2(QX_CC_ShmHandle* handle);

// Cache maintenance of the cached view: the whole range must lie in it.
// QX_ERR_FAILED otherwise, when the view is not mapped or the driver refuses.
QX_Status QX_CC_SHM_CacheInvalidate(void* address, uint32_t size);
QX_Status QX_CC_SHM_CacheClean(void* address, uint32_t size);
QX_Status QX_CC_SHM_CacheFlush(void* address, uint32_t size);

// Conversions between the views and physical addresses; null (or 0) outside
// the views or when either view is not mapped.
void* QX_CC_SHM_Shm1ToShm0(void* address);
void* QX_CC_SHM_Shm0ToShm1(void* address);
void* QX_CC_SHM_PhysToVirt(uint32_t physical);
uint32_t QX_CC_SHM_VirtToPhys(const void* address);

void* QX_CC_SHM_GetUncachedBase(void);
void* QX_CC_SHM_GetCachedBase(void);
int QX_CC_SHM_GetUncachedFd(void);
int QX_CC_SHM_GetCachedFd(void);
// The window's size in bytes; 0 when not mapped.
uint32_t QX_CC_SHM_GetSize(void);
