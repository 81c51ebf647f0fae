// The command-buffer pool: the buffers packets are built in, set up by the
// first session and released with the last (a reference each); taking and
// returning a buffer is lock-free.
#include <stdlib.h>
#include <string.h>

#include "gfx/gfx_internal.h"

using namespace gfx;

namespace {

struct Pool {
    std::mutex lock;  // set-up and release; taking and returning buffers is lock-free
    std::atomic<GfxCmdBuf*> buffers{nullptr};
    std::atomic<uint32_t> used{0};  // bit i: buffer i is in use
    std::atomic<uint32_t> count{0};
    int refs = 0;
};
Pool g_pool;

}  // namespace

QX_Status GfxCmdBufPoolInit(int count) {
    if (count < 1 || count > static_cast<int>(kBufCount)) return QX_ERR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> g(g_pool.lock);
    if (g_pool.refs++ == 0) {
        auto* b = static_cast<GfxCmdBuf*>(calloc(static_cast<size_t>(count), sizeof(GfxCmdBuf)));
        if (!b) {
            g_pool.refs = 0;
            return QX_ERR_NO_MEMORY;
        }
        g_pool.used.store(0);
        g_pool.count.store(static_cast<uint32_t>(count));
        g_pool.buffers.store(b, std::memory_order_release);
    }
    return QX_OK;
}

QX_Status GfxCmdBufPoolRelease(void) {
    std::lock_guard<std::mutex> g(g_pool.lock);
    if (g_pool.refs == 0) return QX_ERR_UNEXPECTED;
    if (--g_pool.refs == 0) {
        free(g_pool.buffers.exchange(nullptr));
        g_pool.count.store(0);
        g_pool.used.store(0);
    }
    return QX_OK;
}

QX_Status GfxCmdBufGet(GfxCmdBuf** out) {
    if (!out) return QX_ERR_BAD_ARGUMENT;
    GfxCmdBuf* base = g_pool.buffers.load(std::memory_order_acquire);
    uint32_t n = g_pool.count.load();
    uint32_t m = g_pool.used.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t i = 0;
        while (i < n && (m & (1u << i))) ++i;
        if (!base || i >= n) return QX_ERR_FULL;
        if (g_pool.used.compare_exchange_weak(m, m | (1u << i), std::memory_order_acquire)) {
            *out = &base[i];
            return QX_OK;
        }
    }
}

QX_Status GfxCmdBufPut(GfxCmdBuf* buf) {
    GfxCmdBuf* base = g_pool.buffers.load(std::memory_order_acquire);
    auto at = reinterpret_cast<uintptr_t>(buf), b = reinterpret_cast<uintptr_t>(base);
    if (!buf || !base || at < b || at >= b + g_pool.count.load() * sizeof(GfxCmdBuf) ||
        (at - b) % sizeof(GfxCmdBuf) != 0)
        return QX_ERR_UNEXPECTED;  // not one of the pool's buffers
    uint32_t bit = 1u << ((at - b) / sizeof(GfxCmdBuf));
    if (g_pool.used.load(std::memory_order_relaxed) & bit) {  // a buffer already free is left alone
        memset(buf, 0, sizeof *buf);
        g_pool.used.fetch_and(~bit, std::memory_order_release);
    }
    return QX_OK;
}
