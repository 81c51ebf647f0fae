// The drive data block: the "/proc/mtd" reading that finds its partition, and
// the board tool's own decoder of the records on the NAND (first byte: which).
#include <stddef.h>
#include <stdint.h>

#include "dc/disc/flashless.h"
#include "sim/tools/lib/drive_board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        int n = flashless_mtd_number(reinterpret_cast<const char*>(data + 1), size - 1);
        if (n < -1) __builtin_trap();
        return 0;
    }
    // Erase blocks of 64 bytes: the partition is what follows the first byte.
    const uint32_t eraseSize = 64;
    const size_t partSize = size - 1;
    for (uint32_t block = 0; block * static_cast<size_t>(eraseSize) < partSize; ++block) {
        qxsim::FlashlessRecord r;
        std::string why;
        if (qxsim::flashless_decode(data + 1, partSize, eraseSize, block, 1 + (data[0] >> 1) % 16, &r, &why) &&
            r.data.size() + 40 > partSize)
            __builtin_trap();
    }
    return 0;
}
