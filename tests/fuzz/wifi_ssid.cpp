// SSID texts of wpa_supplicant's listings (the "ssid=" line of a "BSS <n>"
// reply, a field of "LIST_NETWORKS") decoded to the SSID's bytes, and keys
// a caller gives for a WPA network. The bytes' own listing text decodes to
// them again; the value sent for them is the plain text in quotes or hex.
#include <cstddef>
#include <cstdint>
#include <string>

#include "netmgr/netmgr_wifi.h"

namespace {

void check_bytes(const std::string& bytes) {
    const std::string shown = netmgr_ssid_encode(bytes);
    for (unsigned char c : shown)
        if (c < 32 || c > 126) __builtin_trap();
    if (netmgr_ssid_decode(shown) != bytes) __builtin_trap();
    const std::string value = netmgr_ssid_value(bytes);
    if (!value.empty() && value[0] == '"') {
        if (value != "\"" + bytes + "\"") __builtin_trap();
        for (unsigned char c : bytes)
            if (c < 32 || c > 126 || c == '"' || c == '\\') __builtin_trap();
    } else if (value.size() != 2 * bytes.size() ||
               value.find_first_not_of("0123456789abcdef") != std::string::npos) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string bytes = netmgr_ssid_decode(text);
    if (bytes.size() > text.size()) __builtin_trap();
    check_bytes(bytes);
    check_bytes(text);
    std::string psk;
    if (netmgr_psk_value(text, &psk)) {
        const bool quoted = psk == "\"" + text + "\"" && text.size() >= 8 && text.size() <= 63;
        const bool hex = psk == text && text.size() == 64;
        if (!quoted && !hex) __builtin_trap();
        for (unsigned char c : text)
            if (c < 32 || c > 126) __builtin_trap();
    }
    return 0;
}
