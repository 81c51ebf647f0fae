// The text of the package's "version_info" member.
#include <string>

#include "upgrade/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);  // ends with a NUL, as the reader's buffer does
    QX_OU_Version v{};
    (void)parse_version_info(text.c_str(), &v);
    return 0;
}
