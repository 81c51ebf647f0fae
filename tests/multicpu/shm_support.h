// What the shared-memory tests ask the simulated second CPU.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "multicpu/block_builder.h"
#include "support/cpu1_fixture.h"

namespace mctest {

// The window as the second CPU has it.
struct WindowInfo {
    uint32_t size = 0, uncached = 0, cached = 0;
};

inline WindowInfo window_info(qxtest::Cpu1Board& b) {
    WindowInfo w;
    std::string s = b.ctl("shm");
    if (std::sscanf(s.c_str(), "size %u uncached %x cached %x", &w.size, &w.uncached, &w.cached) != 3) w = {};
    return w;
}

// Blocks the second CPU's allocator has given out and not got back.
inline std::string live_blocks(qxtest::Cpu1Board& b) { return b.ctl("shm live"); }

}  // namespace mctest
