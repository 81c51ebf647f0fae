// The version table as the engine takes it from the eight boot-loader copies
// of the board's chip: each copy's table area read, the plausible ones
// compared, the one the most copies hold taken. Whatever the copies hold, a
// table taken is one that a copy holds, and it has no row without a name.
//
// Input: two bytes that give each copy a variant (two bits a copy: 0 to 2, or
// 3 for a copy marked bad), then the variants' table areas, the rest of the
// input cut in three equal parts (each padded with erased bytes to the area).
#include <algorithm>
#include <cstring>
#include <string>

#include "common/burn_board.h"
#include "common/quiet.h"
#include "upgrade/getsysinfo.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qxfuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qxfuzz::BurnBoard b;
    if (!b.ready || size < 2) return 0;
    const uint32_t es = b.block;
    const size_t part = (size - 2) / 3;
    std::string variant[3];
    for (size_t v = 0; v < 3; ++v) {
        variant[v].assign(QX_OU_VTABLE_AREA_SIZE, '\xff');
        std::memcpy(variant[v].data(), data + 2 + v * part, std::min<size_t>(part, QX_OU_VTABLE_AREA_SIZE));
    }
    const unsigned picks = data[0] | data[1] << 8;
    for (uint32_t c = 0; c < QX_OU_BOOTLOADER_COPIES; ++c) {
        const unsigned pick = picks >> (2 * c) & 3;
        b.chip->set_bad(c, pick == 3);
        if (pick < 3) b.chip->poke(uint64_t{c} * es + QX_OU_VTABLE_OFFSET, variant[pick].data(), QX_OU_VTABLE_AREA_SIZE);
    }
    b.begin();
    if (OU_get_version_table(&b.info) == QX_OK) {
        std::string taken(QX_OU_VTABLE_AREA_SIZE, '\0');
        const uint32_t n = OU_encode_version_table(b.info.table.get(), reinterpret_cast<uint8_t*>(taken.data()),
                                                   QX_OU_VTABLE_AREA_SIZE);
        if (n == 0) __builtin_trap();
        bool held = false;
        for (uint32_t c = 0; c < QX_OU_BOOTLOADER_COPIES; ++c) {
            const unsigned pick = picks >> (2 * c) & 3;
            held = held || (pick < 3 && variant[pick].compare(0, n, taken, 0, n) == 0);
        }
        if (!held) __builtin_trap();  // a table no copy holds
        for (const auto& row : b.info.table->rows)
            if (row.name[0] == '\0' || static_cast<unsigned char>(row.name[0]) == 0xff) __builtin_trap();
    }
    b.restore();
    return 0;
}
