// The engine's audio-converter requests as the device server's handlers get
// them: byte 0 picks the row of the table, byte 1 is the length byte, the
// rest the parameter bytes (at most the server's inline room of 100 bytes).
#include <cstdint>
#include <cstring>

#include "common/quiet.h"
#include "pe/pe_dev.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The device functions log every command they carry out.
    qxfuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const QX_CC_RpcFuncEntry& row = PE_DevRpcTable[data[0] % 11];
    uint8_t block[100] = {};
    size_t n = size - 2 < sizeof block ? size - 2 : sizeof block;
    std::memcpy(block, data + 2, n);
    uint8_t length = data[1] < sizeof block ? data[1] : sizeof block;
    uint16_t status = 0xFFFF;
    row.handler(&status, block, &length, 0);
    if (status != 0 && status != 1) __builtin_trap();
    return 0;
}
