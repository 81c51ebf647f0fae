// What the second CPU answers to the allocator and circular-buffer registry
// calls, played from the input: status, reply length and reply bytes of each
// call in turn. The client takes blocks, sizes and tokens from these replies;
// whatever they say, it must only touch the window's own bytes and its own
// allocations.

#include <cstring>
#include <string>

#include "common/fuzz_input.h"
#include "common/shm_window.h"
#include "multicpu/cbuf_internal.h"
#include "multicpu/qx_cc_cbuf.h"
#include "multicpu/qx_cc_shm.h"
#include "multicpu/shm_internal.h"

namespace {

constexpr uint32_t kWindow = 0x100000;

qxfuzz::Input* g_in = nullptr;

// The second CPU: every answer comes from the input. Replies that would not
// fit the caller's buffer are refused as the remote call refuses them.
QX_Status answer(uint32_t, uint16_t, uint8_t* buf, uint8_t* length, uint16_t* status) {
    const uint8_t room = *length;
    const uint8_t shape = g_in->u8();
    if (shape % 8 == 0) return QX_ERR_TIMEOUT;
    *status = shape % 8 == 1 ? 1 : 0;
    uint8_t reply = shape & 0x80 ? static_cast<uint8_t>(g_in->u8() % 64) : room;
    if (reply > room) return QX_ERR_BAD_MESSAGE;
    const std::string bytes = g_in->bytes(reply);
    std::memcpy(buf, bytes.data(), bytes.size());
    std::memset(buf + bytes.size(), 0, reply - bytes.size());
    *length = reply;
    return QX_OK;
}

// Whether all of [P, P + BYTES) lies in one view of the window.
bool in_one_view(const void* p, uint64_t bytes) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    for (void* base : {QX_CC_SHM_GetUncachedBase(), QX_CC_SHM_GetCachedBase()}) {
        const auto b = reinterpret_cast<uintptr_t>(base);
        if (base && a >= b && a - b + bytes <= QX_CC_SHM_GetSize()) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qxfuzz::ShmWindow w(kWindow, answer);
    if (!w.open()) return 0;
    qxfuzz::Input in(data, size);
    g_in = &in;
    while (!in.empty()) {
        switch (in.u8() % 5) {
            case 0: {
                QX_CC_ShmHandle h = 0;
                const uint32_t bytes = 1 + in.u16();
                void* p = in.flag() ? QX_CC_SHM_Malloc(&h, bytes) : QX_CC_SHM_MallocPool2(&h, bytes);
                if (p) {
                    if (!in_one_view(p, bytes)) __builtin_trap();
                    std::memset(p, 0x5a, bytes);  // the caller owns all of it
                }
                if (h) (void)QX_CC_SHM_Free(&h);
                break;
            }
            case 1: {
                QX_CC_ShmHandle h = in.u32();
                (void)QX_CC_SHM_GetAddr(&h);
                uint8_t info[QX_CC_SHM_INFO_SIZE];
                (void)QX_CC_SHM_GetInfo(info);
                break;
            }
            case 2: {
                void* block = nullptr;
                QX_CC_ShmHandle h = 0;
                const uint32_t ring = in.u16(), mirror = in.u8();
                const uint32_t flags = in.u8() & 1;
                if (QX_CC_Reg_AllocBuffer(&block, &h, ring, mirror, flags) == QX_OK) {
                    if (reinterpret_cast<uintptr_t>(block) % 4) __builtin_trap();  // header words are whole
                    if (h && !in_one_view(block, uint64_t{QX_CC_CBUF_HEADER_SIZE} + ring + mirror + (flags ? 64 : 0)))
                        __builtin_trap();
                    std::memset(static_cast<uint8_t*>(block) + QX_CC_CBUF_HEADER_SIZE, 0, ring + mirror);
                    (void)QX_CC_Reg_FreeBuffer(&block, &h);
                }
                break;
            }
            default: {
                QX_CC_CBuf c = nullptr;
                uint32_t id = in.flag() ? QX_CC_SERVICE_NEW : in.u32();
                const int role = in.flag() ? QX_CC_CBUF_PRODUCER : QX_CC_CBUF_CONSUMER;
                const uint32_t flags = in.u8() & (QX_CC_CBUF_ALIGN64 | QX_CC_CBUF_PRIVATE_BUFFER);
                if (QX_CC_CBuf_Create(&c, &id, role, in.u16(), in.u8(), flags) == QX_OK) {
                    if (reinterpret_cast<uintptr_t>(QX_CC_CBuf_GetHeader(c)) % 4) __builtin_trap();
                    uint32_t length = QX_CC_CBuf_GetSize(c) + QX_CC_CBuf_GetMirrorSize(c);
                    void* area = nullptr;
                    if (role == QX_CC_CBUF_PRODUCER && QX_CC_CBuf_GetWriteArea(c, &length, &area) == QX_OK)
                        std::memset(area, 0x11, length);
                    if (QX_CC_CBuf_Destroy(&c) != QX_OK && c) {
                        // The registry refused the close: the handle stays this side's; let go here.
                        // A block outside the window is this side's private one (the
                        // registry's flags may have made it so, whatever was asked).
                        void* block = QX_CC_CBuf_GetHeader(c);
                        QX_CC_ShmHandle none = 0;
                        if (block && !in_one_view(block, 1)) (void)QX_CC_Reg_FreeBuffer(&block, &none);
                        qx::cc::cbuf_release(&c);
                    }
                }
                break;
            }
        }
    }
    g_in = nullptr;
    return 0;
}
