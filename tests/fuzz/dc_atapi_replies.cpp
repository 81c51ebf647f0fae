// The packet layer's readings of what the drive answers: disc structure,
// capacity, mechanism status and the variable block's length. The first byte
// picks the reader (and, for the disc structure, the media type).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "common/quiet.h"
#include "dc/disc/atapi.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qxfuzz::quiet_stdout();  // the capacity is reported on every reading
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    std::vector<uint8_t> reply(data + 1, data + size);
    switch (pick % 4) {
        case 0: {
            reply.resize(132, 0);  // the command reads 132 bytes
            uint8_t out[3] = {0xEE, 0xEE, 0xEE};
            ATAPI_ParseDiscStructure(reply.data(), reply.size(), (pick >> 2) & 1, out);
            if (out[1] == 0xEE) __builtin_trap();  // a layer count is always given
            break;
        }
        case 1: {
            reply.resize(8, 0);
            uint32_t length = ATAPI_ReportCapacity(reply.data());
            if (length == 0 || length == 2352 || length == 2340) __builtin_trap();
            break;
        }
        case 2: {
            reply.resize(8, 0);
            int changer = -1, fault = -1, door = -1, mech = -1;
            ATAPI_ParseMechanism(reply.data(), &changer, &fault, &door, &mech);
            if (changer > 3 || fault > 1 || door > 1 || mech > 7 || changer < 0) __builtin_trap();
            break;
        }
        default: {
            int n = ATAPI_VariableLength(reply.data(), reply.size());
            if (n > 0 && static_cast<size_t>(n) + 4 > reply.size()) __builtin_trap();
            break;
        }
    }
    return 0;
}
