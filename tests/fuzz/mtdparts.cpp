// The kernel command line's "mtdparts=" list: found, parsed and resolved
// against a chip size, as the NAND information read does.
#include <string>
#include <vector>

#include "common/fuzz_input.h"
#include "upgrade/getsysinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qxfuzz::Input in(data, size);
    const uint64_t chip = in.u32() | static_cast<uint64_t>(in.u8() & 1) << 32;
    const int wholeChip = in.u8() & 1;
    const std::string cmdline = in.rest();
    std::vector<QX_OU_Partition> rows;
    if (OU_get_partitions(cmdline.data(), static_cast<int>(cmdline.size()), &rows) != QX_OK) return 0;
    uint64_t chipSize = chip;
    if (OU_resolve_partitions(&rows, &chipSize, wholeChip) != QX_OK) return 0;
    for (const auto& r : rows) {
        // Resolved rows lie inside the chip.
        if (uint64_t{r.offset} + r.size > chipSize) __builtin_trap();
    }
    return 0;
}
