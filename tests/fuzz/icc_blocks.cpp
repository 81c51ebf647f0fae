// Inter-CPU blocks as the dispatcher receives them from the driver: checked,
// dropped or handed to the port they name (ports bound here count them and
// read their payload as its length field says).
#include <algorithm>
#include <cstring>

#include "multicpu/cc_internal.h"
#include "osal/qx_osal.h"

namespace {

int read_payload(void* ctx, QX_CC_IccMsg* m) {
    // A port reads the payload length from the block; it must be checked against the block.
    const unsigned length = m->bytes[16] | m->bytes[17] << 8;
    unsigned sum = 0;
    for (unsigned i = 0; i < length && 20 + i < QX_CC_MSG_SIZE; ++i) sum += m->bytes[20 + i];
    *static_cast<unsigned*>(ctx) += sum;
    return 0;
}

struct Dispatcher {
    QX_CC_IccChannel channel{-1, 0, 0, 1, 0};  // no driver: blocks come from the input only
    unsigned sink = 0;
    QX_CC_Port ports[3]{};
    Dispatcher() {
        QX_CC_Dispatcher* d = QX_CC_GetDispatcher();
        if (MidSrv_Start(d, &channel) != QX_OK) return;
        const uint16_t numbers[] = {1, 200, 0};
        for (int i = 0; i < 3; ++i) QX_CC_Port_Register(&ports[i], d, &sink, read_payload, numbers[i], 2, 0);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Dispatcher dispatcher;
    QX_CC_Dispatcher* d = QX_CC_GetDispatcher();
    for (size_t at = 0; at < size; at += QX_CC_MSG_SIZE) {
        QX_CC_IccMsg block;
        std::memset(block.bytes, 0, sizeof block.bytes);
        std::memcpy(block.bytes, data + at, std::min<size_t>(QX_CC_MSG_SIZE, size - at));
        qx::cc::dispatch_block(d, &block);
    }
    return 0;
}
