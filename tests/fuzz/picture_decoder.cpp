// The simulated engine's picture decoder (libjpeg, libpng) on arbitrary
// bytes, with a small pixel cap so that large claims are refused quickly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/cpu1/pe_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qxsim::cpu1::Picture p;
    qxsim::cpu1::PictureKind kind;
    std::string error;
    qxsim::cpu1::decode_picture(data, size, &p, &kind, &error, 1u << 20);
    return 0;
}
