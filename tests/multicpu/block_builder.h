// Blocks as the tests write them by hand: 128 bytes, little-endian fields,
// spelled out here once more so that a wrong offset in the product shows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace mctest {

// The second CPU's test service (see sim/cpu1/cpu1.h).
constexpr uint32_t kTestService = 0x7001;

// V in hex, as the second CPU's control commands take numbers ("0x7001").
inline std::string hexnum(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#x", v);
    return buf;
}

struct Block {
    uint8_t b[128] = {};

    Block& u8(size_t off, uint8_t v) {
        b[off] = v;
        return *this;
    }
    Block& u16(size_t off, uint16_t v) {
        b[off] = static_cast<uint8_t>(v);
        b[off + 1] = static_cast<uint8_t>(v >> 8);
        return *this;
    }
    Block& u32(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    uint16_t get16(size_t off) const { return static_cast<uint16_t>(b[off] | b[off + 1] << 8); }
    uint32_t get32(size_t off) const {
        return uint32_t{b[off]} | uint32_t{b[off + 1]} << 8 | uint32_t{b[off + 2]} << 16 | uint32_t{b[off + 3]} << 24;
    }

    std::string hex() const { return to_hex(b, sizeof b); }

    static std::string to_hex(const uint8_t* p, size_t n) {
        std::string s;
        char two[3];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(two, sizeof two, "%02x", p[i]);
            s += two;
        }
        return s.empty() ? "-" : s;
    }
};

// A port message from the second CPU (process `fromProc`) to process `proc`, port `port`.
inline Block port_block(uint8_t proc, uint16_t port, uint8_t kind = 0, uint16_t payloadLen = 14,
                        uint8_t fromProc = 2) {
    Block k;
    k.u8(0, 1).u8(1, fromProc).u8(2, 0).u8(3, proc).u16(4, 0).u8(6, 1).u8(7, 0xFF).u32(8, 0x12345678);
    k.u16(12, 0).u16(14, port).u16(16, payloadLen).u8(18, 2).u8(19, kind);
    return k;
}

// The same carrying a queue message: byte 21 the message length, then code, param1, param2.
inline Block queue_block(uint8_t proc, uint16_t port, uint32_t code, uint32_t p1, uint32_t p2,
                         uint8_t msgLen = 12) {
    Block k = port_block(proc, port, 0, 14);
    k.u8(20, 0).u8(21, msgLen).u32(22, code).u32(26, p1).u32(30, p2);
    return k;
}

inline std::vector<uint8_t> bytes_of(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace mctest
