// Texts drawn on the screens (package rows built from package versions and
// mount paths): the first byte is the output capacity in bytes, the rest the
// UTF-8 text. Checks that nothing is written or counted past what fits.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frontend/utf8_utf16.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int capacity = data[0];
    std::vector<uint16_t> out(static_cast<size_t>(capacity) / 2 + 1, 0xFFFF);
    std::vector<char> text(data + 1, data + size);  // exactly the input's bytes, no terminator
    int outBytes = capacity;
    uint32_t inBytes = static_cast<uint32_t>(text.size());
    int r = Utf8ToUtf16(out.data(), &outBytes, text.data(), &inBytes);
    if (r < -2 || outBytes < 0 || outBytes > capacity || (outBytes & 1) || inBytes > text.size()) abort();
    if (r >= 0 && r != outBytes) abort();
    if (out[static_cast<size_t>(outBytes) / 2] != 0xFFFF) abort();
    return 0;
}
