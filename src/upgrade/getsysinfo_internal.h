// Helpers shared by the system-information, MTD-access and container sources.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads through the board seam until COUNT bytes are in or the device has no
// more; the count read, or -1 when nothing could be read.
ssize_t ou_read_full(int fd, uint8_t* buf, size_t count);

// Little-endian fields of flash and container records.
inline uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t get_u64(const uint8_t* p) { return get_u32(p) | static_cast<uint64_t>(get_u32(p + 4)) << 32; }
inline void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v) {
    put_u32(p, static_cast<uint32_t>(v));
    put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}
