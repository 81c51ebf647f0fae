// The second CPU's own reading of the inter-CPU block (128 bytes, little-endian)
// and of the datagram it travels in. Written from the protocol description, not
// shared with the first CPU's code: a wrong offset on either side must show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxsim::cpu1 {

using Bytes = std::vector<uint8_t>;

constexpr size_t kBlockSize = 128;
constexpr size_t kNetlinkHeader = 16;
constexpr size_t kDatagramSize = kNetlinkHeader + kBlockSize;
constexpr uint32_t kPortMagic = 0x12345678;
constexpr uint32_t kServiceNew = 0x80000000;
constexpr unsigned kMaxPayload = 108;
constexpr unsigned kMaxInline = 100;
constexpr unsigned kPortCount = 512;

// Block offsets.
namespace at {
constexpr size_t srcCpu = 0, srcProc = 1, dstCpu = 2, dstProc = 3, subChannel = 4, type = 6, fill = 7,
                 magic = 8, srcPort = 12, dstPort = 14, payloadLen = 16, attr = 18, kind = 19, payload = 20;
// Remote-call payload.
constexpr size_t flags = 20, paramLen = 21, fnOrStatus = 22, reserved16 = 24, traceLen = 26, reserved8 = 27,
                 params = 28, shmLen = 28, shmHandle = 32;
// Queue payload.
constexpr size_t qZero = 20, qLen = 21, qCode = 22, qParam1 = 26, qParam2 = 30;
}  // namespace at

constexpr uint8_t kFlagReply = 0x01, kFlagShm = 0x02;

// Request numbers of the driver device.
constexpr unsigned long kRegisterProcess = 0x1E01, kUnregisterProcess = 0x1E02, kRegisterService = 0x1E03,
                        kUnregisterService = 0x1E04, kLookupService = 0x1E05, kRequest6 = 0x1E06;

// Service record offsets (16 bytes).
namespace rec {
constexpr size_t id = 0, recordKind = 4, serviceKind = 5, cpu = 8, proc = 9, port = 10, size = 12;
}

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// printf into a std::string (up to 511 characters).
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));

std::string to_hex(const uint8_t* p, size_t n);
// Parses hex digits (whitespace ignored); false on a bad digit or odd count.
bool from_hex(const std::string& text, Bytes* out);

}  // namespace qxsim::cpu1
