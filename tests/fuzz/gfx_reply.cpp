// The graphics client's reading of the reply ring: replies as the server may
// write them (any length, sequence, opcode, payload), read by the waited
// commands that copy results out of them.
//
// Input: byte 0 picks the command, byte 1 the number of leading replies whose
// sequence number is set to the one the command will get; the rest is the
// reply ring's content.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "gfx/gfx_internal.h"
#include "osal/byte_order.h"

namespace {
constexpr uint32_t kSession = 0x2A5;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        gfx::set_wait_limit_ms(1);
        return GfxCmdBufPoolInit(32) == QX_OK;
    }();
    if (!ready || size < 2) return 0;
    uint8_t pick = data[0], patch = data[1];
    data += 2;
    size = std::min<size_t>(size - 2, gfx::kRingMax);

    std::vector<uint8_t> block(gfx::kRingBlockSize, 0);
    memcpy(&block[gfx::kRing1Data], data, size);
    qx::put_le32(&block[gfx::kRing1Write], static_cast<uint32_t>(size));
    // Replies at the head carry the number the command gets, so that they are read.
    uint32_t seq = (QX_Gfx_NewHandleId(0) + 1) & 0x0FFFFFFF;
    size_t at = 0;
    for (unsigned i = 0; i < (patch & 7) && at + 12 <= size; ++i) {
        qx::put_le32(&block[gfx::kRing1Data + at + 4], seq);
        uint32_t len = qx::get_le16(&block[gfx::kRing1Data + at + 2]);
        if (len < 12) break;
        at += len;
    }
    GfxCmdQueue* q = nullptr;
    if (GfxCmdQueueCreate(&q, 0, block.data()) != QX_OK) return 0;
    gfx::attach_session_for_test(kSession, q);
    uint32_t w1 = 0, w2 = 0, w3 = 0, rec[10];
    uint16_t h1, h2;
    GfxRect r;
    char text[64];
    uint8_t bytes[400];
    GfxImageBuffer ib;
    const uint16_t t[4] = {'a', 'b', 'c', 'd'};
    switch (pick % 12) {
    case 0: GfxGetLayerAttributes(kSession, 1, &w1, &w2, &w3, &r, &h1, &h2); break;
    case 1: GfxQueryOp273(kSession, 1, 2, &w1); break;
    case 2: GfxQueryOp274(kSession, 1, &w1, &w2); break;
    case 3: GfxQueryOp295(kSession, 1, 2, &w1); break;
    case 4: GfxQueryOp306(kSession, 1, &w1, text, sizeof text); break;
    case 5: GfxQueryOp309(kSession, 1, 0, pick, bytes); break;
    case 6: GfxQueryOp310(kSession, 1, rec); break;
    case 7: GfxQueryOp311(kSession, 1, t, 4, 0, &w1); break;
    case 8: GfxQueryOp327(kSession, 1); break;
    case 9: GfxGetImageBuffer(kSession, 1, &ib); break;
    case 10: GfxCreateImage(kSession, 0, 5, &w1); break;
    default: GfxFlush(kSession, 1); break;
    }
    gfx::detach_session_for_test(kSession);
    GfxCmdQueueDestroy(&q);
    return 0;
}
