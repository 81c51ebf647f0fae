// The sub-image container of a package as `qx-board boot` reads it to know the
// data of the versions it checks: entries and data taken only as far as the
// bytes and the size limit allow.
#include <string>

#include "common/scratch_dir.h"
#include "common/tar_writer.h"
#include "sim/tools/lib/boot_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qxfuzz::ScratchDir dir("boot-package");
    dir.put("ouimg.bin", qxfuzz::ustar({{"./version_info", "1 0\n"},
                                        {"./uniimg/uniimg.bin", std::string(reinterpret_cast<const char*>(data), size)}}));
    constexpr uint64_t kLimit = 1 << 20;
    qxsim::BootImages known;
    std::string err;
    if (known.add_package(dir.path(), kLimit, &err)) {
        uint64_t total = 0;
        for (const auto& [key, bytes] : known.images) total += bytes.size();
        if (total > kLimit) __builtin_trap();  // more than the limit was taken in
    }
    return 0;
}
