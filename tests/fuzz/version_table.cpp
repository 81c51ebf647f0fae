// The boot loader's version table area, as read from flash: decoded, and
// what decodes encodes back to the same table.
#include <cstring>
#include <vector>

#include "upgrade/getsysinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> area(data, data + size);  // exactly the input: a read past it is caught
    QX_OU_VersionTable t;
    if (OU_decode_version_table(area.data(), static_cast<uint32_t>(area.size()), &t) != QX_OK) return 0;
    std::vector<uint8_t> again(area.size() + 16, 0);
    const uint32_t n = OU_encode_version_table(&t, again.data(), static_cast<uint32_t>(again.size()));
    if (n == 0) __builtin_trap();  // a table that was read must fit where it came from
    QX_OU_VersionTable back;
    if (OU_decode_version_table(again.data(), n, &back) != QX_OK || back.rows.size() != t.rows.size() ||
        back.magic != t.magic || back.status != t.status)
        __builtin_trap();
    for (size_t i = 0; i < t.rows.size(); ++i)
        if (std::memcmp(&back.rows[i], &t.rows[i], sizeof t.rows[i]) != 0) __builtin_trap();
    return 0;
}
