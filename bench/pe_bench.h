// What the presentation-engine benches share: timing, the engine's way of
// printing ids, and the bare remote call they measure against.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "multicpu/qx_cc.h"

namespace pebench {

using Clock = std::chrono::steady_clock;

// The second CPU's echo service (`service 0x7001`).
constexpr uint32_t kEcho = 0x7001;

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

inline std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%#x", v);
    return b;
}

// A bare 16-byte remote call to the echo service.
inline bool bare_call() {
    uint8_t params[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t length = 16;
    uint16_t status = 0;
    return QX_CC_RPC_Call(kEcho, 1, params, &length, &status, 5000000000ull) == QX_OK && status == 0 &&
           length == 16;
}

}  // namespace pebench
