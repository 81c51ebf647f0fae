// How the simulated board carries the inter-CPU driver: the device node
// DIR/dev/QX_CC_ICC is a seqpacket socket of the driver's broker (the simulated
// second CPU), and each process receives its blocks on a datagram socket bound
// to DIR/dev/QX_CC_ICC.nl/<netlink port id>; the broker sends from
// DIR/dev/QX_CC_ICC.nl/0, the kernel's own netlink address.
//
// Messages on the seqpacket socket start with a u32 kind (little-endian). The
// driver's argument records pass through unread.
//
// The broker also publishes the service registry in the file
// DIR/dev/QX_CC_ICC.registry, so that a lookup (request 0x1E05) costs the
// program no more than the driver's own request would: the device model reads
// it in place. Layout, u32 little-endian words: magic, sequence (odd while the
// broker writes), count, state (1 served, 0 the broker has stopped), then per
// service: id, kind | cpu << 8 | process << 16, port, size. A count above the
// capacity means "ask the broker".
#pragma once

#include <atomic>
#include <cstddef>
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

inline constexpr const char* kRegistryFile = "/dev/QX_CC_ICC.registry";
inline constexpr uint32_t kRegistryMagic = 0x47525851;  // "QXRG"
inline constexpr size_t kRegistryCapacity = 1024;
inline constexpr size_t kRegistryHeaderWords = 4, kRegistryEntryWords = 4;
inline constexpr size_t kRegistryBytes = 4 * (kRegistryHeaderWords + kRegistryCapacity * kRegistryEntryWords);
enum RegistryWord : size_t { kMagicWord = 0, kSequenceWord = 1, kCountWord = 2, kStateWord = 3 };

// One word of the mapped registry, shared between processes.
inline std::atomic_ref<uint32_t> registry_word(void* base, size_t index) {
    return std::atomic_ref<uint32_t>(static_cast<uint32_t*>(base)[index]);
}
inline uint32_t le_word(uint32_t v) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

}  // namespace qxsim::icc
