// Replies of wpa_supplicant the WiFi side reads: a "BSS <n>" description
// (first byte even) or a command line shown in the log (first byte odd).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/quiet.h"
#include "netmgr/netmgr_wifi.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qxfuzz::quiet_stderr(argc, argv);  // the network manager logs every field it reads
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t len = size - 1;
    if (data[0] & 1) {
        char out[256];
        const char* shown = netmgr_wpa_loggable(text, len, out, sizeof out);
        if (std::strlen(shown) >= sizeof out) __builtin_trap();
        return 0;
    }
    static QX_NetMgr_Instance* inst = new QX_NetMgr_Instance;
    netmgr_wifi_parse(inst, text, len);
    netmgr_wifi_parse(inst, text, len);  // the same network again
    auto* side = netmgr_wifi_side(inst);
    if (side->cache.size() > 64) {
        side->cache.clear();
        side->lastIndex = 0;
    }
    return 0;
}
