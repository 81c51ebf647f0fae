// The NAND flash of a simulated board as the board tools see it: formatting a
// factory-fresh chip, the boot loader's version tables, the fault plan, and a
// readable account of it all (qx-board nand, qx-board fault; tests use the
// same calls).
//
// This side decodes the flash structures on its own, from their description,
// so that a wrong offset in the product fails a test instead of cancelling out.
//
// board.conf keys (defaults in BoardConf::defaults()):
//   nand_page_size, nand_pages_per_block, nand_chip_size (bytes),
//   nand_oob_size (0: page size / 32), nand_whole_chip (1: "/dev/mtd_qx"),
//   nand_bad_blocks (factory bad blocks, "3,17"),
//   mtdparts ("ID:LIST" as after "mtdparts=" on the kernel command line),
//   kernel_cmdline (the words in front of "mtdparts="; a board that does not
//     boot from NAND has no "root=/dev/mtd..." among them),
//   localstorage_part (size of a partition "BDlocalstorage", put in front of
//     the fill-up partition or at the end; "" none),
//   ddr_type, ddr_channels, cpu_type (the bytes at 0x820 and 0x821 of block 0),
//   factory_version ("MAJOR.MINOR" of every copy in the factory table).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/board_conf.h"
#include "sim/devices/nand.h"

namespace qxsim {

// Layout of the boot loader's version table, at byte 0x3000 of each of the
// first eight erase blocks of the "bootloader" partition.
inline constexpr uint32_t kVtOffset = 0x3000;
inline constexpr uint32_t kVtArea = 4096;
inline constexpr uint32_t kVtMagic = 0xd2ada3f1;
inline constexpr uint32_t kVtUpgrading = 0x5550494e;
inline constexpr uint32_t kVtUpgraded = 0x55504544;
inline constexpr uint32_t kBootCopies = 8;
// The DDR byte (channels << 4 | type) and the CPU byte of each boot-loader copy.
inline constexpr uint32_t kDdrOffset = 0x820;

struct VtRow {
    std::string name;  // at most 16 bytes
    uint64_t versionA = 0;
    uint32_t firstA = 0, blocksA = 0;
    uint64_t versionB = 0;
    uint32_t firstB = 0, blocksB = 0;
};

struct VtTable {
    uint32_t magic = kVtMagic;
    uint32_t status = kVtUpgraded;
    uint32_t count = 0;  // the row count word as stored (rows holds what fits the area)
    std::vector<VtRow> rows;
};

// Little-endian words of the flash's and the packages' records.
uint32_t get32(const uint8_t* p);
uint64_t get64(const uint8_t* p);

uint64_t vt_version(uint32_t major, uint32_t minor);
std::string version_text(uint64_t version);  // "MAJOR.MINOR"
std::string vt_status_text(uint32_t status);  // "UPGRADED", "UPGRADING" or "0x%08x"

// The kernel's reading of "ID:LIST" (the text after "mtdparts="): sizes with
// K/M/G, "@offset" (else the end of the previous partition), "(name)" (else
// "Partition_NNN"), "-" fills up the chip; only the first ID's list counts.
bool parse_kernel_mtdparts(const std::string& text, uint64_t chipSize, std::vector<nand::Partition>* out,
                           std::string* err);

// The partition list of the board: `mtdparts` with the local-storage
// partition when `localstorage_part` is set.
std::string board_mtdparts(const BoardConf& conf);

// Makes DIR's chip from board.conf: the geometry, "/proc/cmdline", "/proc/mtd",
// the device nodes, the factory bad blocks, the DDR and CPU bytes and the
// eight boot-loader copies with the factory version table. A chip already
// there with the same geometry keeps its contents.
bool nand_format(const std::string& dir, const BoardConf& conf, std::string* err);

// Block (chip-relative) of boot-loader copy N, or -1 when the chip has no
// "bootloader" partition or the copy does not fit it.
int64_t vt_copy_block(const nand::Geometry& g, uint32_t copy);

// Reads the version table of boot-loader copy N as stored (bad marks and the
// fault plan aside). False with the reason when the copy has none.
bool vt_read(const std::string& dir, uint32_t copy, VtTable* out, std::string* why);
// Decodes a version-table area (kVtArea bytes) as vt_read does.
bool vt_decode(const uint8_t* area, VtTable* out, std::string* why);
// Writes a version table into boot-loader copy N as stored: the 4096-byte
// area becomes the table followed by 0xFF; rows past the area are dropped.
bool vt_write(const std::string& dir, uint32_t copy, const VtTable& t, std::string* err);

// Sets one item of the fault plan:
//   erase_fail=LIST  write_fail=LIST  read_fail=LIST  bitflip=LIST (chip byte offsets)
//   bad=LIST (marks the blocks bad now)   power_cut=N | off
//   reset (the board is reset: power back on, no cut planned)
//   clear (no faults, power on)
bool nand_fault(const std::string& dir, const std::string& key, const std::string& value, std::string* err);

// The layout, bad blocks, power, fault plan and each copy's version table.
bool nand_describe(const std::string& dir, std::string* out, std::string* err);

}  // namespace qxsim
