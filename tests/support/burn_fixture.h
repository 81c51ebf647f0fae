// A simulated board with a small NAND chip for burn tests, and what those
// tests look at: the chip as stored, the version tables, the sub-image copies.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "osal/qx_types.h"
#include "sim/devices/nand.h"
#include "sim/tools/lib/boot_check.h"
#include "sim/tools/lib/nand_board.h"
#include "support/board_fixture.h"
#include "support/uniimg_fixture.h"

namespace qxtest {

// The version MAJOR.MINOR as the version table stores it.
inline uint64_t V(uint32_t major, uint32_t minor) { return qxsim::vt_version(major, minor); }

// 2048-byte pages, 16 KiB erase blocks, 64 blocks; "bootloader" 8 blocks
// (0-7), "sysconf" 4 (8-11), "rootfs_a"/"rootfs_b" 4 each (12-15, 16-19),
// "system_a"/"system_b" 6 each (20-25, 26-31), "data" the rest.
qxsim::BoardConf small_nand_conf();

// Everything a write could have changed: the stored bytes, the bad-block
// marks and the count of erase, program and mark operations.
struct ChipState {
    std::string bytes;
    std::string bbt;
    uint64_t ops = 0;
    bool operator==(const ChipState&) const = default;
};

class BurnBoard {
public:
    // The small chip, with OVERRIDES over it.
    explicit BurnBoard(const qxsim::BoardConf& overrides = {});

    const std::string& dir() const { return board_.dir(); }
    std::shared_ptr<qxsim::nand::Chip> chip() const;
    uint32_t erase_size() const;

    ChipState state() const;
    // BYTES stored from block FIRST on.
    std::string read(uint32_t first, uint64_t bytes) const;
    // Version table of boot-loader copy COPY (the test fails when it has none).
    qxsim::VtTable table(uint32_t copy = 0) const;
    // The row NAME of the first copy that holds a table.
    qxsim::VtRow row(const std::string& name) const;
    void fault(const std::string& key, const std::string& value = "") const;

    // A container for this board (see sample_uniimg), data files in a fresh
    // directory.
    UniImgSpec sample(uint32_t major, uint32_t minor);
    // Packs SPEC and burns it in this process as the task does: system
    // information read afresh, container opened, burnt with ALLOW, closed.
    // What the burn prints goes to *LOG (or is dropped).
    QX_Status burn(const UniImgSpec& desc, uint8_t allow, std::string* log = nullptr);
    // The package of SPEC in a fresh directory (returned).
    std::string pack(const UniImgSpec& desc);
    // Burns the package in PKG_DIR as burn() does.
    QX_Status burn_package(const std::string& pkgDir, uint8_t allow, std::string* log = nullptr);
    // A fresh directory below the board's work directory.
    std::string fresh_dir(const std::string& tag);

    // The data a sample sub-image of row NAME at MAJOR.MINOR carries.
    std::string sample_bytes(const std::string& name, uint32_t major, uint32_t minor) const;

private:
    TempBoard board_;
    TempDir work_{"qxburn"};
    int dirs_ = 0;
};

// Whether a board can boot (sim/tools/lib/boot_check.h), with the sample data
// of the versions it may hold.
class BootCheck {
public:
    explicit BootCheck(BurnBoard& b);
    // The sample data of MAJOR.MINOR are versions a copy may hold.
    void know(uint32_t major, uint32_t minor);
    // Every copy gets the data of the version its row gives it (the factory
    // table says 1.0 everywhere), which becomes known.
    void fill_factory_images();
    // Copy C holds a table and boot-loader code of a known version.
    bool whole_boot_code(uint32_t c);
    // "" when the board can boot; else what is wrong.
    std::string unbootable();

private:
    BurnBoard& b_;
    std::shared_ptr<qxsim::nand::Chip> chip_;
    qxsim::BootImages known_;
};

// Success when GOT equals WANT; else where they first differ.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want);

}  // namespace qxtest
