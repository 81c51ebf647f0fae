// How the simulated board carries the inter-CPU driver: the device node
// DIR/dev/QX_CC_ICC is a seqpacket socket of the driver's broker (the simulated
// second CPU), and each process receives its blocks on a datagram socket bound
// to DIR/dev/QX_CC_ICC.nl/<netlink port id>; the broker sends from
// DIR/dev/QX_CC_ICC.nl/0, the kernel's own netlink address.
//
// Messages on the seqpacket socket start with a u32 kind (little-endian). The
// driver's argument records pass through unread.
#pragma once

#include <cstdint>

namespace qxsim::icc {

enum class Msg : uint32_t {
    Ioctl = 1,    // u32 request, argument bytes -> reply: i32 result, i32 errno, argument bytes
    Write = 2,    // the bytes written -> no reply
    Control = 3,  // command text -> reply: u32 3, reply text
    Ping = 4,     // any bytes -> the same message back
};

inline constexpr const char* kDevice = "/dev/QX_CC_ICC";
inline constexpr const char* kNetlinkDir = "/dev/QX_CC_ICC.nl";  // inside the board directory
inline constexpr int kNetlinkProtocol = 24;
inline constexpr unsigned kMaxMessage = 65536;

}  // namespace qxsim::icc
