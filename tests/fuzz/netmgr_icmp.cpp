// Datagrams the internet check's raw ICMP socket receives from the LAN: the
// first 4 bytes are the gateway address and 2 the identifier, the rest is the
// datagram (IPv4 header first).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "netmgr/netmgr_inet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    uint32_t gw;
    std::memcpy(&gw, data, 4);
    const uint16_t ident = static_cast<uint16_t>(data[4] | data[5] << 8);
    // An exact-size copy: a read past the datagram is seen.
    std::vector<uint8_t> d(data + 6, data + size);
    int type = -1, replyIdent = 0;
    netmgr_icmp_verdict(d.data(), d.size(), gw, ident, &type, &replyIdent);
    return 0;
}
