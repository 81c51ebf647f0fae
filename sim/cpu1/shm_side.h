// The second CPU's shared memory: the window file it owns and maps, the two
// pools of its allocator (service 258), the circular-buffer registry (259)
// and the streams it runs through circular buffers for tests.
//
// Everything here belongs to the engine's loop thread, except what a stream
// thread touches: the window's bytes, the stream's own atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/cpu1/engine.h"

namespace qxsim::cpu1 {

// Result codes the services answer in their result words.
constexpr uint32_t kOk = 0, kErrFailed = 0x80004005, kErrNoMemory = 0x8000700e, kErrBadArgument = 0x80007057,
                   kErrBadMessage = 0x80007060, kErrEmpty = 0x80007064, kErrInUse = 0x80007066;

constexpr uint32_t kAlign = 64;        // blocks start on 64-byte boundaries
constexpr uint32_t kGuard = 64;        // guard bytes after every block
constexpr uint8_t kPoison = 0xA5;      // a new block's bytes
constexpr uint8_t kGuardByte = 0xFD;   // a guard zone's bytes

// Circular-buffer header (u32 little-endian words at the block's start).
namespace cb {
constexpr size_t dataOffset = 0, readOffset = 4, writeOffset = 8, size = 12, mirror = 16, flags = 20, header = 24;
constexpr uint32_t consumer = 1, producer = 2;
constexpr uint32_t align64 = 1, notifyMsgq = 2, privateBuffer = 4;
}  // namespace cb

// Words of a reply, little-endian.
inline Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b(ws.size() * 4);
    size_t i = 0;
    for (uint32_t w : ws) put32(&b[4 * i++], w);
    return b;
}

// Word i of a command as a number (decimal or 0x hex); false when it is not one.
bool command_number(const std::vector<std::string>& t, size_t i, uint64_t* v);

struct ShmBlock {
    uint32_t handle = 0;
    uint32_t offset = 0;  // in the window
    uint32_t size = 0;    // as asked
    uint32_t span = 0;    // what it takes from the pool, its guard zone included
};

class ShmPool {
public:
    void init(uint32_t lo, uint32_t hi);
    // 0 when the pool has no room.
    const ShmBlock* alloc(uint8_t* window, uint32_t size, uint32_t handle);
    const ShmBlock* by_handle(uint32_t handle) const;
    const ShmBlock* by_offset(uint32_t offset) const;
    // Frees a block; a damaged guard zone is described in *damage.
    void free(uint8_t* window, const ShmBlock* b, std::string* damage);
    // Descriptions of damaged guard zones of live blocks.
    std::vector<std::string> check(const uint8_t* window) const;
    uint32_t live() const { return static_cast<uint32_t>(blocks_.size()); }
    uint32_t free_bytes() const;
    uint32_t largest_free() const;
    uint32_t lo() const { return lo_; }
    uint32_t hi() const { return hi_; }
    const std::map<uint32_t, ShmBlock>& blocks() const { return blocks_; }

private:
    uint32_t lo_ = 0, hi_ = 0;
    std::map<uint32_t, uint32_t> free_;     // offset -> length
    std::map<uint32_t, ShmBlock> blocks_;   // by offset
    std::map<uint32_t, uint32_t> handles_;  // handle -> offset
};

struct CbufRecord {
    uint32_t consumer = 0, producer = 0;  // party numbers, 0 = not open
    bool hasBlock = false;                // a block of the window
    uint32_t offset = 0, handle = 0;      // that block
    uint32_t privateToken = 0;            // an attached private block
    uint32_t size = 0, mirror = 0, flags = 0;
    uint32_t notify = 0;  // the consumer's queue address
};

// A party of a circular buffer played by a thread of the second CPU.
struct CbufStream {
    uint32_t id = 0, role = 0, party = 0;
    uint32_t seed = 0, maxChunk = 0;
    uint64_t total = 0;
    bool bulk = false;  // fixed chunks of maxChunk bytes copied from or to a scratch buffer, unchecked
    uint8_t* block = nullptr;
    uint32_t size = 0, mirror = 0, dataOffset = 0, notify = 0;
    std::thread thread;
    std::atomic<bool> finished{false};
    std::string result;  // written by the thread before `finished`
    std::vector<Done> waiters;
};

struct Engine::Shm {
    std::string file0, file1;
    int fd = -1;
    uint8_t* base = nullptr;
    uint32_t size = 0;
    uint32_t phys[2] = {0, 0};  // uncached, cached
    ShmPool pools[2];
    uint32_t nextHandle = 0x40000001;
    Fault mallocFault;
    std::string mallocFaultKind;  // status, length, zero, outside, misaligned, straddle
    Fault addrFault;              // address look-ups answer 2 bytes into the block
    // The next open replies of the registry carry these size, mirror and flags.
    Fault openFault;
    uint32_t openFaultSize = 0, openFaultMirror = 0, openFaultFlags = 0;
    Fault closeFault;  // the next close replies answer closeFault.value

    std::map<uint32_t, CbufRecord> records;
    uint32_t partyCounter = 0, idCounter = 0x80000001;

    std::atomic<bool> stopping{false};
    std::map<uint32_t, std::unique_ptr<CbufStream>> streams;  // by buffer id

    // The window offset of a physical address of either view; -1 outside.
    int64_t offset_of(uint32_t physical) const;
    // A live block of either pool.
    const ShmBlock* find(uint32_t handle) const;
};

}  // namespace qxsim::cpu1
