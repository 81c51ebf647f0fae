// What the upgrade engine knows of the system it runs on, and its access to
// the NAND flash through the Linux MTD character devices.
//
// At every start the upgrade task reads (OU_get_sysinfo): the partition table
// from "mtdparts=" of the kernel command line, the geometry of the chip, one
// open MTD device per partition, the DDR and CPU bytes of the chip's first
// erase block, and the boot loader's version table, which records for every
// sub-image its copies A and B with their versions and block ranges. The burn
// rewrites that table (OU_encode_version_table) in all eight boot-loader
// copies.
//
// Flash records are decoded and encoded byte by byte, little-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "upgrade/ou_types.h"

// The version table, at byte 0x3000 of each of the first eight erase blocks of
// the "bootloader" partition: u32 magic, u32 status, u32 row count, then the
// 48-byte rows, all inside a 4096-byte area (so at most 85 rows).
#define QX_OU_VTABLE_MAGIC       0xd2ada3f1u
#define QX_OU_VTABLE_UPGRADING   0x5550494eu  // a burn is running
#define QX_OU_VTABLE_UPGRADED    0x55504544u  // the last burn ended
#define QX_OU_VTABLE_OFFSET      0x3000u
#define QX_OU_VTABLE_AREA_SIZE   4096u
#define QX_OU_VTABLE_HEADER_SIZE 12u
#define QX_OU_VTABLE_ROW_SIZE    48u
#define QX_OU_VTABLE_MAX_ROWS    85u
#define QX_OU_VTABLE_NAME_SIZE   16u
#define QX_OU_BOOTLOADER_COPIES  8u
// Erase blocks smaller than this cannot hold the table area.
#define QX_OU_MIN_ERASE_SIZE     (QX_OU_VTABLE_OFFSET + QX_OU_VTABLE_AREA_SIZE)

// In erase block 0 of the chip: low nibble DDR type, high nibble DDR
// channels; then the CPU type.
#define QX_OU_DDR_OFFSET 0x820u
#define QX_OU_CPU_OFFSET 0x821u

// A partition offset that was not given, and the size of a fill-up ("-")
// partition, before OU_get_NAND_Info resolves them.
#define QX_OU_PART_UNSET 0xffffffffu

// NAND_Write's answer for a position inside a block marked bad.
#define QX_OU_NAND_BAD_BLOCK (-1)

struct QX_OU_VersionRow {
    char name[QX_OU_VTABLE_NAME_SIZE];  // NUL-terminated unless all 16 bytes are used
    uint64_t versionA;                  // major in the high 32 bits, minor in the low
    uint32_t startA;                    // first erase block of copy A, from the start of the chip
    uint32_t blocksA;
    uint64_t versionB;
    uint32_t startB;  // equal to startA: the sub-image has a single copy
    uint32_t blocksB;
};

struct QX_OU_VersionTable {
    uint32_t magic = 0;
    uint32_t status = 0;
    std::vector<QX_OU_VersionRow> rows;  // the row count is rows.size()
};

struct QX_OU_Partition {
    int descriptor = -1;  // "/dev/mtd%d" with the row's position
    std::string name;
    uint32_t offset = QX_OU_PART_UNSET;  // bytes from the start of the chip
    uint32_t size = QX_OU_PART_UNSET;
};

struct QX_OU_NandInfo {
    int chip = -1;          // the chip device; -1 while nothing has been read
    uint8_t wholeChip = 0;  // 1: chip is "/dev/mtd_qx"; 0: the last partition's device stands in
                            // for the geometry, and chip-relative writes must be refused
    std::vector<QX_OU_Partition> rows;  // in command-line order
    uint32_t eraseSize = 0;
    uint32_t pageSize = 0;
    uint64_t chipSize = 0;  // without the whole-chip device: where the last partition ends
};

struct QX_OU_SysInfo {
    std::unique_ptr<QX_OU_VersionTable> table;
    QX_OU_NandInfo nand;
    uint8_t ddrType = 0;
    uint8_t ddrChannels = 0;
    uint8_t cpuType = 0;
    // The boot-loader copies hold different tables (a write cut short, a bit
    // that flipped): the next burn writes the table taken into every copy.
    uint8_t tableSplit = 0;

    QX_OU_SysInfo() = default;
    ~QX_OU_SysInfo();  // closes the devices (OU_release_sysinfo)
    QX_OU_SysInfo(const QX_OU_SysInfo&) = delete;
    QX_OU_SysInfo& operator=(const QX_OU_SysInfo&) = delete;
};

// ---- System information ---------------------------------------------------

// 0 at once when the information was read already; else OU_get_NAND_Info,
// OU_get_DDR_Info and OU_get_version_table, the first error returned with
// everything released again.
QX_Status OU_get_sysinfo(QX_OU_SysInfo* info);
// Partitions, chip geometry, resolved offsets and sizes, every partition
// device opened and checked against its row.
QX_Status OU_get_NAND_Info(QX_OU_SysInfo* info);
// DDR and CPU bytes of the chip's erase block 0.
QX_Status OU_get_DDR_Info(QX_OU_SysInfo* info);
// Heap copy of the version table taken (get_bootloader_block); tableSplit set
// as the copies agree or not.
QX_Status OU_get_version_table(QX_OU_SysInfo* info);
// Closes every device of the information and frees its tables; chip is -1
// again, so the next OU_get_sysinfo reads afresh.
void OU_release_sysinfo(QX_OU_SysInfo* info);

// Reads into BUFFER, which holds LENGTH bytes, at least one erase block, the
// boot-loader copy whose version table is taken. Every copy is read; a copy
// marked bad, unreadable, without the magic, with more than 85 rows or with a
// row that has no name (an erased row) is passed over. Of the others, where
// their tables agree the first is taken; where they disagree, the first of
// those whose table the most copies hold, and *SPLIT (optional) is set.
QX_Status get_bootloader_block(QX_OU_SysInfo* info, uint8_t* buffer, uint32_t length, bool* split = nullptr);

// Reads into BUFFER (LENGTH bytes, at least one erase block) the boot-loader
// copy whose code (everything outside the version-table area) the most
// copies hold, among the readable copies with a table; on a tie the first.
// A write cut short damages one copy at most, so this is whole code even
// when the first copy with a table is not. The copy's number, or -1.
int get_bootloader_code(QX_OU_SysInfo* info, uint8_t* buffer, uint32_t length);

// The partition of that name, or null.
const QX_OU_Partition* OU_find_partition(const QX_OU_NandInfo* nand, const char* name);

// ---- "mtdparts=" -----------------------------------------------------------

// find_mtdparts, then parse_mtdparts; QX_OU_ERR_SYSTEM when either fails.
QX_Status OU_get_partitions(const char* cmdline, int length, std::vector<QX_OU_Partition>* rows);
// The partition list of the first word of CMDLINE (LENGTH bytes, words
// separated by spaces) that begins with "mtdparts=": after the word's first
// colon, up to the word's end. Null when there is none.
const char* find_mtdparts(const char* cmdline, int length, int* listLength);
// One row per partition of LIST, in order; offsets not given and fill-up
// sizes are QX_OU_PART_UNSET. 0, or -1 after printing why.
int parse_mtdparts(const char* list, int length, std::vector<QX_OU_Partition>* rows);
// An unsigned number (decimal, 0x hexadecimal, 0 octal) with an optional
// suffix K, M or G (either case). TEXT runs to END; *after is set past what
// was read. 0, or -1 when the value does not fit 32 bits.
int parse_size(const char* text, const char* end, const char** after, uint32_t* value);
// Gives every row its offset (not given: where the previous row ends) and its
// size (fill-up: the rest of the chip) and checks offset + size against the
// chip size in 64 bits. Without the whole-chip device *chipSize comes in as
// the size the last partition's device reports, which is that partition's
// size, and goes out as where that partition ends.
QX_Status OU_resolve_partitions(std::vector<QX_OU_Partition>* rows, uint64_t* chipSize, int wholeChip);

// ---- Version table ---------------------------------------------------------

// Decodes the table at the start of AREA (LENGTH bytes). QX_OU_ERR_NAND for a
// wrong magic, more than 85 rows, or rows past LENGTH.
QX_Status OU_decode_version_table(const uint8_t* area, uint32_t length, QX_OU_VersionTable* out);
// Encodes TABLE at the start of AREA; the bytes written, or 0 when it does
// not fit LENGTH or has more than 85 rows.
uint32_t OU_encode_version_table(const QX_OU_VersionTable* table, uint8_t* area, uint32_t length);
// 1 when the row's name (its 16 bytes at most) is NAME, else 0.
int OU_version_row_is(const QX_OU_VersionRow* row, const char* name);

// ---- MTD access ------------------------------------------------------------
// Positions are byte offsets from the start of the device the descriptor
// names (the whole chip or one partition).

// Opens PATH read-write and reads its geometry into NAND (chip, erase size,
// page size, chip size). QX_OU_ERR_SYSTEM when it cannot be opened (chip
// unchanged) or does not answer as a NAND device (closed, chip -1).
QX_Status NAND_Get_Info(QX_OU_NandInfo* nand, const char* path);
// Erases COUNT blocks from block FIRST, passing over blocks marked bad. A block
// that fails to erase is marked bad and the others are still erased; the
// result is then QX_OU_ERR_NAND.
QX_Status NAND_Erase(int fd, uint32_t first, uint32_t count);
// Writes LENGTH bytes at the current position in whole pages (the last one
// padded with 0xFF) and reads them back. QX_OU_NAND_BAD_BLOCK when the block
// at the position is marked bad (nothing written); else 0, QX_OU_ERR_NAND or
// QX_ERR_NO_MEMORY. On success the position is after the last page written.
QX_Status NAND_Write(int fd, const void* data, uint32_t length);
// Marks the block that holds OFFSET bad.
QX_Status NAND_MarkBad(int fd, uint32_t offset, uint32_t eraseSize);
// *bad = 1 when the block that holds OFFSET is marked bad, else 0.
QX_Status NAND_CheckBadBlock(int fd, uint64_t offset, uint8_t* bad);
