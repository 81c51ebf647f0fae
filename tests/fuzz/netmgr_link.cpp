// Link messages of the kernel's routing socket as the network manager's link
// monitor receives them: the datagram is cut into netlink messages the way
// libnl does it and each is handed to the monitor's handler, which has libnl
// read the link (name, index, flags) and puts it through the link state
// machine (no instance runs in the harness: it stops at the link's kind).
#include <linux/netlink.h>
#include <netlink/msg.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/quiet.h"
#include "netmgr/netmgr_internal.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qxfuzz::quiet_stderr(argc, argv);  // every link is logged
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Aligned as a receive buffer is.
    std::vector<uint32_t> buf((size + 3) / 4);
    if (size) std::memcpy(buf.data(), data, size);
    auto* hdr = reinterpret_cast<nlmsghdr*>(buf.data());
    int left = static_cast<int>(size);
    for (; nlmsg_ok(hdr, left); hdr = nlmsg_next(hdr, &left)) {
        nl_msg* msg = nlmsg_convert(hdr);
        if (!msg) break;
        nlmsg_set_proto(msg, NETLINK_ROUTE);
        netmgr_link_message(msg, nullptr);
        nlmsg_free(msg);
    }
    return 0;
}
