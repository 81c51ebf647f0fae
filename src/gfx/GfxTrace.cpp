// The client's trace: its level, the trace print, and the debug-level call
// that sets that level and hands the server its own.
#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>

#include "gfx/gfx_internal.h"
#include "osal/byte_order.h"

namespace {

// Holds only the client's level, from 0 to 15. At 0 every trace is silent.
std::atomic<uint32_t> g_level{0};

}  // namespace

uint32_t GfxDebugLevel(void) { return g_level.load(std::memory_order_relaxed); }

void GfxTrace(uint32_t above, const char* format, ...) {
    // A trace prints only when the level is strictly above `above`. GfxTrace(2, …) shows from
    // level 3 upward, and GfxTrace(0, …) shows at any nonzero level.
    if (g_level.load(std::memory_order_relaxed) <= above) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    char line[1024];
    int n = snprintf(line, sizeof line, "[%5ld.%6ld] GfxAgent: ", static_cast<long>(tv.tv_sec),
                     static_cast<long>(tv.tv_usec));
    va_list ap;
    va_start(ap, format);
    // Bounded to what the prefix leaves of the 1024-byte line, so a longer message is cut.
    vsnprintf(line + n, sizeof line - n, format, ap);
    va_end(ap);
    fputs(line, stdout);
    fflush(stdout);
}

QX_Status GfxSetDebugLevel(uint32_t value) {
    // The client level changes only when bits 4–7 hold 7: 0x73 sets level 3, while 0x13 leaves it
    // as it is. Bits 8 and up go to the server either way, so 0x1273 hands it 0x12.
    if (((value >> 4) & 0xF) == 0x7) {
        g_level.store(value & 0xF);
        if (value & 0xF) printf("Debug Level = %d\n", static_cast<int>(value & 0xF));
    }
    uint32_t server = value >> 8;
    if (g_level.load()) printf("Set Server Debug Level = %xh\n", server);
    uint8_t block[16] = {};
    qx::put_le32(block, 3);
    qx::put_le32(block + 4, server);
    uint8_t len = 16;
    return GfxRpcCall(GFX_RPC_SYSFONT, block, &len);
}

namespace gfx {
void reset_trace_for_test() { g_level.store(0); }
}  // namespace gfx
