// The image decoder agent's PNG header reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pe/ImgDecAgent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 0xFFFFFFFFu) return 0;  // a NULL pointer stops the program by design
    std::vector<uint8_t> copy(data, data + size);
    ImgDec_PngInfo info{};
    ImgDec_ParsePngHeader(copy.data(), static_cast<uint32_t>(size), &info);
    return 0;
}
