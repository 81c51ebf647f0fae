// The font join over font files as they may come: the input is split at a two-byte length into
// the main font and the join font; the join takes the Latin range.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "gfx/sys_font_join.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t first = static_cast<size_t>(data[0] << 8 | data[1]);
    data += 2;
    size -= 2;
    if (first > size) first = size;
    // Copies, so that a read past either font's end is caught.
    std::vector<uint8_t> a(data, data + first), b(data + first, data + size);
    std::vector<uint8_t> out;
    qx::gfx::join_fonts(a.data(), a.size(), b.data(), b.size(), "0x20:0x7f", &out);
    qx::gfx::join_fonts(b.data(), b.size(), a.data(), a.size(), nullptr, &out);
    return 0;
}
