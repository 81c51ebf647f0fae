// The shared-memory window: its two views, the conversions between them and
// physical addresses, cache maintenance, and the allocator client.

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "multicpu/qx_cc_shm.h"
#include "multicpu/shm_internal.h"

using namespace qx::cc;

namespace {

// Maps one shared-memory window through two device nodes, an uncached view and a cached view of
// the same size, and converts addresses between the views and physical addresses by their offset
// from each view's base. QX_CC_SHM_Init opens the uncached view first, because only its ioctl sets
// the size that the cached mapping also uses, and it installs kRpcOps so remote calls can move
// large parameters through the window. Malloc, GetAddr, Release, Free and GetInfo are remote calls
// to the allocator service through service_call, which a hook can replace. The physical addresses
// in replies become pointers in whichever view holds them. Cache maintenance is an ioctl on the
// cached view's descriptor.
constexpr const char* kNodes[2] = {"/dev/QX_CC_SHM0", "/dev/QX_CC_SHM1"};
constexpr uint32_t kDefaultPhys[2] = {QX_CC_SHM_DEFAULT_UNCACHED_PHYS, QX_CC_SHM_DEFAULT_CACHED_PHYS};
enum { kUncached = 0, kCached = 1 };

// Written only by start and stop; read by any thread.
struct View {
    std::atomic<int> fd{-1};
    std::atomic<uint8_t*> base{nullptr};
    // Physical address of the view's first byte, from the kShmGetPhys ioctl or the per-view
    // default.
    std::atomic<uint32_t> phys{0};
};

View g_view[2];
// One size for both views, set only when the uncached view opens.
std::atomic<uint32_t> g_size{0};
std::mutex g_startLock;

std::atomic<qx::cc::ServiceCallHook> g_serviceHook{nullptr};

const RpcShmOps kRpcOps = {QX_CC_SHM_Malloc, QX_CC_SHM_GetAddr, QX_CC_SHM_Free, shm_range_inside};

void close_view(View& v, uint32_t size) {
    // exchange hands each mapping and descriptor to exactly one caller, so a repeated close
    // releases nothing twice.
    if (uint8_t* b = v.base.exchange(nullptr)) board::munmap(b, size);
    int fd = v.fd.exchange(-1);
    if (fd >= 0) board::close(fd);
    v.phys = 0;
}

void close_all() {
    // Read before the views close, because g_size is zeroed afterwards and munmap needs the mapped
    // length.
    uint32_t size = g_size.load();
    close_view(g_view[kCached], size);
    close_view(g_view[kUncached], size);
    g_size = 0;
}

uint32_t ask(int fd, unsigned long request, uint32_t fallback) {
    uint32_t v = 0;
    // Any non-zero ioctl return yields the fallback, not an error.
    return board::ioctl(fd, request, &v) == 0 ? v : fallback;
}

// Opens and maps one view: 1 mapped, 0 node missing, -1 failure.
int open_view(int which) {
    View& v = g_view[which];
    // A view that is already open fails, so a second open cannot leak a descriptor.
    if (v.fd.load() >= 0) return -1;
    int fd = board::open(kNodes[which], O_RDWR | O_CLOEXEC);
    // A missing node returns 0 rather than -1; Init then reports success with that view unmapped.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    v.fd = fd;
    if (which == kUncached) g_size = ask(fd, kShmGetSize, QX_CC_SHM_DEFAULT_SIZE);
    v.phys = ask(fd, kShmGetPhys, kDefaultPhys[which]);
    void* m = board::mmap(nullptr, g_size.load(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The descriptor stays stored on failure; the caller's close_all releases it.
    if (m == MAP_FAILED) return -1;
    v.base = static_cast<uint8_t*>(m);
    return 1;
}

// The offset of address in a view, or -1 outside it.
int64_t offset_in(const View& v, const void* address) {
    const uint8_t* b = v.base.load();
    auto a = reinterpret_cast<uintptr_t>(address), base = reinterpret_cast<uintptr_t>(b);
    // The base is checked before subtracting, so the unsigned difference cannot wrap. With base
    // 0x7000 and size 0x1000, 0x7fff gives 0xfff and 0x8000 gives -1.
    if (!b || a < base || a - base >= g_size.load()) return -1;
    return static_cast<int64_t>(a - base);
}

void* phys_in(const View& v, uint32_t physical) {
    uint8_t* b = v.base.load();
    uint32_t p = v.phys.load();
    // With p 0x80000000 and size 0x100000, physical 0x80000010 maps to b + 0x10, and 0x80100000
    // maps to nullptr.
    if (!b || physical < p || uint64_t{physical} - p >= g_size.load()) return nullptr;
    return b + (physical - p);
}

bool both_mapped() { return g_view[kUncached].base.load() && g_view[kCached].base.load(); }

bool allocator_call(uint32_t fn, uint8_t* buf, uint8_t length, uint8_t replyLength, QX_Status* result) {
    return service_call(QX_CC_SVC_SHM, fn, buf, length, replyLength, result);
}

QX_Status free_call(uint32_t fn, QX_CC_ShmHandle* handle) {
    // Handle 0 is refused locally. The request is the handle and a zero word, and the second reply
    // word is ignored.
    if (!handle || *handle == 0) return QX_ERR_BAD_ARGUMENT;
    uint8_t buf[8];
    uint32_t zero = 0, result = 0, echoed = 0;
    QX_CC_RPC_PackParams(buf, 2, handle, 4, &zero, 4);
    QX_Status st;
    // On failure service_call has already stored the reason in st.
    if (!allocator_call(fn, buf, 8, 8, &st)) return st;
    QX_CC_RPC_UnpackParams(buf, 2, &result, 4, &echoed, 4);
    return static_cast<QX_Status>(result);
}

void* malloc_call(uint32_t fn, uint32_t freeFn, QX_CC_ShmHandle* handle, uint32_t size) {
    if (!handle || size == 0) return nullptr;
    uint8_t buf[8];
    QX_CC_RPC_PackParams(buf, 2, handle, 4, &size, 4);
    QX_Status st;
    if (!allocator_call(fn, buf, 8, 8, &st)) return nullptr;
    QX_CC_ShmHandle got = 0;
    uint32_t phys = 0;
    // The unpacker's byte count must be 8; a short reply yields nullptr with no handle kept.
    if (QX_CC_RPC_UnpackParams(buf, 2, &got, 4, &phys, 4) != 8) return nullptr;
    // Every byte of the block must lie in one view: callers write all of it.
    void* address = phys ? QX_CC_SHM_PhysToVirt(phys) : nullptr;
    if (address && !shm_range_inside(address, size)) address = nullptr;
    if (!address) {
        // A block this process cannot reach: give it back rather than lose it.
        if (got) free_call(freeFn, &got);
        return nullptr;
    }
    *handle = got;
    return address;
}

void* getaddr_call(uint32_t fn, QX_CC_ShmHandle* handle) {
    if (!handle) return nullptr;
    uint8_t buf[4];
    QX_CC_RPC_PackParams(buf, 1, handle, 4);
    QX_Status st;
    if (!allocator_call(fn, buf, 4, 4, &st)) return nullptr;
    uint32_t phys = 0;
    QX_CC_RPC_UnpackParams(buf, 1, &phys, 4);
    // A physical address outside both views also yields nullptr.
    return phys ? QX_CC_SHM_PhysToVirt(phys) : nullptr;
}

QX_Status release_call(uint32_t fn, void* address) {
    // An address in neither view is sent as physical 0.
    uint32_t phys = QX_CC_SHM_VirtToPhys(address);
    uint8_t buf[4];
    QX_CC_RPC_PackParams(buf, 1, &phys, 4);
    QX_Status st;
    if (!allocator_call(fn, buf, 4, 4, &st)) return st;
    uint32_t result = 0;
    QX_CC_RPC_UnpackParams(buf, 1, &result, 4);
    return static_cast<QX_Status>(result);
}

QX_Status cache_request(unsigned long request, void* address, uint32_t size) {
    const View& v = g_view[kCached];
    int fd = v.fd.load();
    int64_t off = offset_in(v, address);
    // The whole range lies in the view (ends computed in 64 bits).
    if (fd < 0 || off < 0 || uint64_t(off) + size > g_size.load()) return QX_ERR_FAILED;
    // The driver gets the virtual address and length, not the offset.
    ShmCacheRange range{reinterpret_cast<uintptr_t>(address), size};
    return board::ioctl(fd, request, &range) == 0 ? QX_OK : QX_ERR_FAILED;
}

}  // namespace

namespace qx::cc {

const RpcShmOps* shm_rpc_ops() { return &kRpcOps; }

void set_service_call_hook(ServiceCallHook hook) { g_serviceHook.store(hook); }

// Returns true only when the transport succeeds, the peer's status is OK and the reply length
// equals replyLength exactly; otherwise *result holds the transport error or QX_ERR_BAD_MESSAGE.
bool service_call(uint32_t service, uint32_t fn, uint8_t* buf, uint8_t length, uint8_t replyLength,
                  QX_Status* result) {
    uint16_t status = 0;
    ServiceCallHook hook = g_serviceHook.load();
    // length is in-out: the request size goes in and the reply size comes back.
    QX_Status rc = hook ? hook(service, static_cast<uint16_t>(fn), buf, &length, &status)
                        : QX_CC_RPC_Call(service, static_cast<uint16_t>(fn), buf, &length, &status,
                                         QX_CC_SHM_TIMEOUT_NS);
    if (rc != QX_OK) {
        *result = rc;
        return false;
    }
    if (status != QX_CC_RPC_STATUS_OK || length != replyLength) {
        *result = QX_ERR_BAD_MESSAGE;
        return false;
    }
    *result = QX_OK;
    return true;
}

bool shm_range_inside(const void* address, uint64_t length) {
    for (const View& v : g_view) {
        int64_t off = offset_in(v, address);
        // The first view containing address decides; the length is measured from its offset in
        // that view.
        if (off >= 0) return uint64_t(off) + length <= g_size.load();
    }
    return false;
}

}  // namespace qx::cc

QX_Status QX_CC_SHM_Init(void) {
    std::lock_guard<std::mutex> g(g_startLock);
    // An open uncached descriptor means the window is already started.
    if (g_view[kUncached].fd.load() >= 0) return QX_ERR_FAILED;
    set_rpc_shm_ops(&kRpcOps);
    int r = open_view(kUncached);
    // The cached view is opened only after the uncached one maps. A missing cached node still
    // counts as success and leaves that view unmapped.
    if (r == 1) r = open_view(kCached) < 0 ? -1 : 1;
    if (r < 0) {
        close_all();
        return QX_ERR_FAILED;
    }
    return QX_OK;
}

QX_Status QX_CC_SHM_Exit(void) {
    std::lock_guard<std::mutex> g(g_startLock);
    set_rpc_shm_ops(nullptr);
    close_all();
    return QX_OK;
}

void* QX_CC_SHM_Malloc(QX_CC_ShmHandle* handle, uint32_t size) {
    return malloc_call(QX_CC_SHM_FN_MALLOC, QX_CC_SHM_FN_FREE, handle, size);
}
void* QX_CC_SHM_GetAddr(QX_CC_ShmHandle* handle) { return getaddr_call(QX_CC_SHM_FN_GETADDR, handle); }
QX_Status QX_CC_SHM_Release(void* address) { return release_call(QX_CC_SHM_FN_RELEASE, address); }
QX_Status QX_CC_SHM_Free(QX_CC_ShmHandle* handle) { return free_call(QX_CC_SHM_FN_FREE, handle); }

void* QX_CC_SHM_MallocPool2(QX_CC_ShmHandle* handle, uint32_t size) {
    return malloc_call(QX_CC_SHM_FN_MALLOC_POOL2, QX_CC_SHM_FN_FREE_POOL2, handle, size);
}
void* QX_CC_SHM_GetAddrPool2(QX_CC_ShmHandle* handle) { return getaddr_call(QX_CC_SHM_FN_GETADDR_POOL2, handle); }
QX_Status QX_CC_SHM_ReleasePool2(void* address) { return release_call(QX_CC_SHM_FN_RELEASE_POOL2, address); }
QX_Status QX_CC_SHM_FreePool2(QX_CC_ShmHandle* handle) { return free_call(QX_CC_SHM_FN_FREE_POOL2, handle); }

QX_Status QX_CC_SHM_GetInfo(void* info) {
    if (!info) return QX_ERR_BAD_ARGUMENT;
    uint8_t buf[4 + QX_CC_SHM_INFO_SIZE + 4] = {};  // 24 bytes that say nothing
    QX_Status st;
    if (!allocator_call(QX_CC_SHM_FN_GETINFO, buf, 24, 24, &st)) return st;
    uint32_t result = 0;
    // The reply is a result word followed by the info bytes, which are copied into the caller's
    // buffer.
    QX_CC_RPC_UnpackParams(buf, 2, &result, 4, info, QX_CC_SHM_INFO_SIZE);
    return static_cast<QX_Status>(result);
}

QX_Status QX_CC_SHM_CacheInvalidate(void* address, uint32_t size) {
    return cache_request(kShmInvalidate, address, size);
}
QX_Status QX_CC_SHM_CacheClean(void* address, uint32_t size) { return cache_request(kShmClean, address, size); }
QX_Status QX_CC_SHM_CacheFlush(void* address, uint32_t size) { return cache_request(kShmFlush, address, size); }

void* QX_CC_SHM_Shm1ToShm0(void* address) {
    // The cached view is Shm1 and the uncached view is Shm0; the same offset is applied in the
    // other view.
    int64_t off = both_mapped() ? offset_in(g_view[kCached], address) : -1;
    return off < 0 ? nullptr : g_view[kUncached].base.load() + off;
}

void* QX_CC_SHM_Shm0ToShm1(void* address) {
    int64_t off = both_mapped() ? offset_in(g_view[kUncached], address) : -1;
    return off < 0 ? nullptr : g_view[kCached].base.load() + off;
}

void* QX_CC_SHM_PhysToVirt(uint32_t physical) {
    void* a = phys_in(g_view[kUncached], physical);
    // The uncached view is tried first, so it wins when both physical ranges hold the address.
    return a ? a : phys_in(g_view[kCached], physical);
}

uint32_t QX_CC_SHM_VirtToPhys(const void* address) {
    for (const View& v : g_view) {
        int64_t off = offset_in(v, address);
        // With phys 0x80000000 and offset 0x40, the result is 0x80000040; 0 means the address lies
        // in neither view.
        if (off >= 0) return v.phys.load() + static_cast<uint32_t>(off);
    }
    return 0;
}

void* QX_CC_SHM_GetUncachedBase(void) { return g_view[kUncached].base.load(); }
void* QX_CC_SHM_GetCachedBase(void) { return g_view[kCached].base.load(); }
int QX_CC_SHM_GetUncachedFd(void) { return g_view[kUncached].fd.load(); }
int QX_CC_SHM_GetCachedFd(void) { return g_view[kCached].fd.load(); }
// Reports 0 until the uncached view is mapped, even when g_size is set.
uint32_t QX_CC_SHM_GetSize(void) { return g_view[kUncached].base.load() ? g_size.load() : 0; }
