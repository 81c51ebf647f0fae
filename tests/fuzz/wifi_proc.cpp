// Kernel texts the WiFi side reads (the first byte chooses): 0 the wireless
// statistics (/proc/net/wireless), 1 the module list (/proc/modules), 2 the
// interface statistics (/proc/net/dev).
#include <cstddef>
#include <cstdint>
#include <string>

#include "netmgr/netmgr_wifi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            bool found = false;
            int level = netmgr_wireless_level(text, &found);
            if (!found && level != 0) __builtin_trap();
            break;
        }
        case 1:
            netmgr_module_listed(text, "usb5129");
            break;
        default:
            netmgr_dev_listed(text, "wlif0");
            break;
    }
    return 0;
}
