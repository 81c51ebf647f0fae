// Device URIs against the alias list: schemes, resolution and replacement.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/fuzz_input.h"
#include "dc/DC_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qxfuzz::Input in(data, size);
    DC_URI_Init();
    // Between zero and three aliases (u8 % 4), each a prefix and its replacement taken from the
    // input in turn; whatever is left becomes the URI.
    const int aliases = in.u8() % 4;
    for (int i = 0; i < aliases; ++i) {
        const std::string prefix = in.str(), replacement = in.str();
        DC_URI_Add(prefix.c_str(), replacement.c_str());
    }
    const std::string uri = in.rest();
    (void)DC_URI_GetScheme(uri.c_str());
    char* out = nullptr;
    // The resolved string is freed only when the call returns 0.
    if (DC_URI_Resolve(uri.c_str(), &out) == 0) std::free(out);
    DC_URI_Free();
    return 0;
}
