// The simulated NAND flash chip of a board directory.
//
// One chip per board lives in DIR/nand/:
//   geometry  page size, pages per block, blocks, OOB size, whether the
//             whole-chip device exists, and the partitions (text)
//   chip.bin  the chip's bytes, each stored as its complement, so that an
//             erased chip (all 0xFF) is a sparse file of zeros
//   bbt       one character per erase block: '.' good, 'B' marked bad
//   faults    the fault plan, "KEY=VALUE" lines (see FaultPlan)
//   power     operations counted so far, the planned power cut, and whether
//             the chip is without power (24 bytes, little-endian)
//
// bbt and power are mapped shared: every request looks at them, and a store
// to them is seen at once by every other view and process of the board.
//
// "/dev/mtd_qx" (the whole chip) and "/dev/mtdN" (partition N) are views of
// that one store, each with its own file position. They answer read, write,
// lseek and the MTD requests MEMGETINFO, MEMERASE, MEMGETBADBLOCK and
// MEMSETBADBLOCK as a Linux NAND MTD character device does: erase in whole
// erase blocks (a bad block refuses with EIO), write in whole pages where
// programming only clears bits (new = old AND data), read at any alignment.
// Every process that opens the board's devices works on the same files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qxsim::nand {

struct Partition {
    std::string name;
    uint32_t offset = 0;  // bytes from the start of the chip
    uint32_t size = 0;
};

struct Geometry {
    uint32_t pageSize = 0;
    uint32_t pagesPerBlock = 0;
    uint32_t blocks = 0;
    uint32_t oobSize = 0;
    bool wholeChip = true;  // "/dev/mtd_qx" exists
    std::vector<Partition> parts;

    uint32_t erase_size() const { return pageSize * pagesPerBlock; }
    uint64_t chip_size() const { return static_cast<uint64_t>(blocks) * erase_size(); }
    // Empty when the numbers make a chip (pages and blocks a power of two, the
    // chip below 4 GiB, partitions whole blocks inside it); else why not.
    std::string check() const;
};

// What goes wrong on purpose. Lists are kept in DIR/nand/faults as
// "erase_fail=3,17", "write_fail=9", "read_fail=4", "bitflip=0x20010,0x40000",
// "query_fail=5", and a slow chip as "slow_erase=MS".
struct FaultPlan {
    std::set<uint32_t> eraseFail;  // MEMERASE of these chip blocks fails with EIO, nothing erased
    std::set<uint32_t> writeFail;  // programming a page of these chip blocks fails with EIO, nothing written
    std::set<uint32_t> readFail;   // reads that touch these chip blocks fail with EIO
    std::set<uint64_t> bitflip;    // reads return these chip bytes with bit 0 inverted
    std::set<uint32_t> queryFail;  // MEMGETBADBLOCK of these chip blocks fails with EIO
    uint32_t slowEraseMs = 0;      // every erase takes this long (a slow chip; 0: at once)

    // Sets one list from its text ("" empties it); false for an unknown key
    // or a list that is not numbers.
    bool set(const std::string& key, const std::string& list);
    // The plan as "KEY=LIST" lines ("" when nothing is planned).
    std::string text() const;
};

// The chip's power. Every erase, page program and bad-block mark is one
// operation. With a cut planned, the operation counted as number `cutAt` is
// interrupted: a page is left half programmed (its first half), an erase
// half done (the first half of the block), a mark not made. From then on
// every request fails with EIO until the power is back (a board reset).
struct Power {
    uint64_t ops = 0;
    int64_t cutAt = -1;  // -1: no cut planned
    bool off = false;
};

class Chip {
public:
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // The chip of board directory DIR; null with a message when it has none.
    static std::shared_ptr<Chip> open(const std::string& dir, std::string* err);
    // Makes an erased chip with no bad blocks, no faults and power on
    // (replacing one that was there).
    static bool create(const std::string& dir, const Geometry& g, std::string* err);
    // The geometry DIR's chip was made with.
    static bool load_geometry(const std::string& dir, Geometry* g, std::string* err);

    const Geometry& geometry() const { return geo_; }
    const std::string& dir() const { return dir_; }

    // Raw access for the board tools: no fault plan, no power, no AND rule.
    bool peek(uint64_t off, void* buf, size_t len) const;
    // What a read meets with the fault plan F, the power aside: false when it
    // touches a block planned to fail; else the bytes with the planned flips.
    bool peek_planned(uint64_t off, void* buf, size_t len, const FaultPlan& f) const;
    bool poke(uint64_t off, const void* buf, size_t len);
    bool bad(uint32_t block) const;
    bool set_bad(uint32_t block, bool isBad);
    std::vector<uint32_t> bad_blocks() const;

    FaultPlan faults() const;
    bool set_faults(const FaultPlan& f, std::string* err);
    Power power() const;
    bool set_power(const Power& p);
    // A board reset: the power is back and no cut is planned.
    bool power_on();

    // What the driver does, with the fault plan and the power applied.
    // 0 or an errno value. Offsets and blocks are chip-relative and inside it.
    int read(uint64_t off, void* buf, size_t len, const FaultPlan& f);
    int erase(uint32_t block, const FaultPlan& f);
    // PAGES whole pages from OFF on, one operation each, in order; stops at
    // the first that fails (the pages before it stay programmed).
    int program(uint64_t off, const uint8_t* data, size_t pages, const FaultPlan& f);
    int mark_bad(uint32_t block);
    int power_check() const;  // EIO while the chip is without power

private:
    Chip() = default;
    enum class Op { Go, Cut, Off };
    Op begin_op();

    std::string dir_;
    Geometry geo_;
    int data_ = -1;
    int bbt_ = -1;
    int power_ = -1;
    uint8_t* marks_ = nullptr;   // bbt mapped, one byte per block
    uint8_t* record_ = nullptr;  // power mapped
    std::vector<uint8_t> cells_;  // what a program works on (under the chip lock)
};

}  // namespace qxsim::nand
