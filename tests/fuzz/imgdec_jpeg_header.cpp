// The image decoder agent's JPEG marker walk on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pe/ImgDecAgent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    std::vector<uint8_t> copy(data, data + size);  // exactly the input's size, for the sanitizers
    uint32_t flags = 0;
    ImgDec_JpegInfo info{};
    ImgDec_ParseJpegHeader(copy.data(), static_cast<uint32_t>(size), &flags, &info);
    ImgDec_ParseJpegHeader(copy.data(), static_cast<uint32_t>(size), &flags, nullptr);
    return 0;
}
