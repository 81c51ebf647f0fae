// A disk's "/sys/block/NAME/uevent" as the hot-plug manager reads it to tell
// a USB disk from a SATA one (its PHYSDEVPATH line).
#include <string>

#include "common/scratch_dir.h"
#include "dc/dc_hotplug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qxfuzz::ScratchDir dir("uevent");
    if (dir.path().empty()) return 0;
    dir.put("uevent", std::string(reinterpret_cast<const char*>(data), size));
    const int usb = check_if_usb_dev(dir.file("uevent").c_str());
    if (usb < -1 || usb > 1) __builtin_trap();
    return 0;
}
