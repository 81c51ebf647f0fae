// This CPU's side of a byte stream through a circular buffer, for tests and
// benchmarks against the simulated second CPU's "cbuf produce" and "cbuf
// consume" (sim/cpu1/cbuf_registry.cpp).
//
// Byte i of stream SEED is the low byte of the (i+1)-th value of xorshift32
// (shifts 13, 17, 5) started at SEED (0 starts at 0x9e3779b9).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "multicpu/qx_cc_cbuf.h"

namespace qxtest {

class StreamBytes {
public:
    explicit StreamBytes(uint32_t seed) : s_(seed ? seed : 0x9e3779b9u) {}
    uint8_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        return static_cast<uint8_t>(s_);
    }

private:
    uint32_t s_;
};

struct StreamRun {
    uint32_t seed = 1;
    uint64_t total = 0;
    uint32_t maxChunk = 4096;  // chunks of 1..maxChunk bytes (pseudo-random, from the seed)
    bool fixedChunks = false;  // every chunk maxChunk bytes (the last one what is left)
    bool copies = true;        // every other chunk through Write / Read instead of the areas
    bool waitNotify = false;   // a consumer waits for wake-ups when the ring is empty
    std::chrono::milliseconds stall{5000};  // gives up after this long without progress
};

// Produces (a producer handle) or consumes and checks (a consumer handle) the
// stream. "" when all went through, else what went wrong.
std::string run_cbuf_stream(QX_CC_CBuf cbuf, const StreamRun& run);

}  // namespace qxtest
