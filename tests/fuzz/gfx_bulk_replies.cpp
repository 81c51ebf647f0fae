// The graphics client's reading of the replies of its bulk commands: the row
// count, pitch and block of a read of pixels (with where the allocator says
// that block is), and the out word of the array command. Whatever they say, the
// client writes only its destination and reads only the window.
//
// Input: byte 0 picks the command, then the address the allocator gives for
// the reply's block (a flag, then a u32: an offset into the window or any
// physical address), the stride (u16) and the destination's rows (u8); the
// rest is the reply ring, its first reply carrying the command's sequence number.

#include <cstring>
#include <string>
#include <vector>

#include "common/fuzz_input.h"
#include "common/shm_window.h"
#include "gfx/gfx_internal.h"
#include "multicpu/qx_cc_shm.h"
#include "multicpu/shm_internal.h"
#include "osal/byte_order.h"

namespace {

constexpr uint32_t kWindow = 0x100000, kSession = 0x2A5, kBlock = 0x41;
uint32_t g_blockPhys = 0;

// The allocator: one block at 4 KiB into the window; its address as the input says.
QX_Status answer(uint32_t, uint16_t fn, uint8_t* buf, uint8_t* length, uint16_t* status) {
    *status = 0;
    const uint32_t base = QX_CC_SHM_VirtToPhys(QX_CC_SHM_GetUncachedBase());
    switch (fn) {
    case QX_CC_SHM_FN_MALLOC:
        qx::put_le32(buf, kBlock);
        qx::put_le32(buf + 4, qx::get_le32(buf + 4) <= kWindow - 0x1000 ? base + 0x1000 : 0);
        *length = 8;
        return QX_OK;
    case QX_CC_SHM_FN_GETADDR:
        qx::put_le32(buf, g_blockPhys);
        *length = 4;
        return QX_OK;
    case QX_CC_SHM_FN_FREE:
        qx::put_le32(buf, 0);
        *length = 8;
        return QX_OK;
    default:
        return QX_ERR_BAD_MESSAGE;
    }
}

// The window, with the command buffers of the client and short waits.
struct Window {
    qxfuzz::ShmWindow shm{kWindow, answer};
    bool open = shm.open() && GfxCmdBufPoolInit(32) == QX_OK;
    Window() { gfx::set_wait_limit_ms(1); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Window w;
    if (!w.open) return 0;
    qxfuzz::Input in(data, size);
    const uint8_t pick = in.u8();
    const bool inWindow = in.flag();
    const uint32_t where = in.u32();
    g_blockPhys = inWindow ? QX_CC_SHM_VirtToPhys(QX_CC_SHM_GetUncachedBase()) + where % (kWindow + 64) : where;
    const uint32_t stride = in.u16();
    const uint32_t rows = in.u8() % 16;
    std::string ring = in.rest();
    if (ring.size() > gfx::kRingMax) ring.resize(gfx::kRingMax);

    std::vector<uint8_t> block(gfx::kRingBlockSize, 0);
    memcpy(&block[gfx::kRing1Data], ring.data(), ring.size());
    qx::put_le32(&block[gfx::kRing1Write], static_cast<uint32_t>(ring.size()));
    if (ring.size() >= 12) qx::put_le32(&block[gfx::kRing1Data + 4], (QX_Gfx_NewHandleId(0) + 1) & 0x0FFFFFFF);
    GfxCmdQueue* q = nullptr;
    if (GfxCmdQueueCreate(&q, 0, block.data()) != QX_OK) return 0;
    gfx::attach_session_for_test(kSession, q);

    // The destination is exactly as large as the caller says.
    std::vector<uint8_t> dst(size_t{stride} * rows);
    GfxRect r{0, 0, 8, static_cast<uint16_t>(rows)};
    std::vector<uint32_t> items(100, 7);
    GfxItemArray a{pick & 8 ? 100u : 10u, items.data()};
    uint32_t out = 0;
    switch (pick % 3) {
    case 0: GfxReadPixels(kSession, 1, &r, stride, dst.data(), dst.size()); break;
    case 1: GfxReadPixels(kSession, 1, nullptr, stride, dst.data(), dst.size()); break;
    default: GfxArrayOp319(kSession, nullptr, &a, nullptr, &out); break;
    }
    gfx::detach_session_for_test(kSession);
    GfxCmdQueueDestroy(&q);
    return 0;
}
