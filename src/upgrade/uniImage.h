// The sub-image container "uniimg.bin" and its burn into NAND.
//
// The container is the member "uniimg/uniimg.bin" of a package archive, read
// once as a stream: a 64-byte header (the flash geometry and memory type it was
// made for, the entry count), N 64-byte entries (name, data size, version,
// spare blocks, block range), then the entries' data in entry order. The
// boot-loader entry's data is exactly one erase block.
//
// Every sub-image but the boot loader has two copies on flash (A and B, as the
// version table records); the burn writes each one into the copy that is not
// the boot choice and gives it the new version only once its data is written
// and read back. The boot loader is written as eight copies. The version table
// says UPGRADING while the burn runs and UPGRADED with the new versions at its
// end, so that an interrupted burn leaves the old versions in force.
//
// All records are decoded byte by byte, little-endian.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "upgrade/getsysinfo.h"
#include "upgrade/ou_types.h"

struct archive;

#define QX_OU_UNIIMG_MEMBER      "uniimg/uniimg.bin"
#define QX_OU_UNIIMG_HEADER_SIZE 64u
#define QX_OU_UNIIMG_ENTRY_SIZE  64u
// No more entries than the version table has rows.
#define QX_OU_UNIIMG_MAX_ENTRIES QX_OU_VTABLE_MAX_ROWS

// The container header, as far as it is read.
struct QX_OU_UniImgHeader {
    uint32_t pageSize;       // 0x0c
    uint32_t pagesPerBlock;  // 0x14
    uint32_t blocksPerChip;  // 0x18
    uint32_t entryCount;     // 0x1c
    uint8_t ddr;             // 0x20: low nibble DDR type, high nibble DDR channels
    uint8_t cpuType;         // 0x21: printed, not compared
};

struct QX_OU_SubImageEntry {
    char name[QX_OU_VTABLE_NAME_SIZE];  // NUL-terminated unless all 16 bytes are used
    uint64_t size;                      // data bytes
    uint64_t version;                   // major in the high half, minor in the low
    uint32_t spare;                     // bad blocks the range tolerates
    uint32_t first;                     // first erase block, from the start of the chip
    uint32_t blocks;
};

// The open container (one per process).
struct QX_OU_UniImg {
    struct archive* reader = nullptr;
    int fd = -1;             // the package file, open while the container is: every reader reads it
    struct stat opened {};   // its status when it was opened
    const int* readError = nullptr;  // errno of the reader's last failing read of the file
    std::string path;        // the package archive, for messages
    std::string member;
    const void* held = nullptr;  // a container held in memory (no file): its bytes
    uint64_t heldBytes = 0;      // and their count
    uint8_t partsDiffer = 0;  // an entry has no row, or its row cannot be burnt
    QX_OU_UniImgHeader header{};
    std::vector<uint8_t> head;  // the header and the entries as they were read
    std::vector<QX_OU_SubImageEntry> entries;
    std::vector<int> rowMap;  // per entry: its version-table row, or -1
    bool checked = false;     // the whole package was read and checked (OU_check_uniImg)
    std::vector<uint32_t> crc;  // per entry: CRC-32 of its data as the check read them
    uint32_t readCrc = 0;       // CRC-32 of what OU_read_uniImg gave out since it was set to 0
};

void OU_decode_uniimg_header(const uint8_t* bytes, QX_OU_UniImgHeader* out);
void OU_decode_subimage_entry(const uint8_t* bytes, QX_OU_SubImageEntry* out);

// Opens the archive at PATH, finds MEMBER, reads and checks the header
// against the system, reads the entries, maps them to version-table rows and
// adds their erase blocks to the status total. On success the stream stands
// at the first byte of the entries' data. QX_OU_ERR_BUSY while a container is
// open; QX_OU_ERR_IMAGE_ACCESS (no such member, short read),
// QX_OU_ERR_IMAGE_FORMAT (a count, size or range that cannot be, or two
// entries naming the same blocks),
// QX_OU_ERR_PLATFORM_MISMATCH, QX_ERR_NO_MEMORY.
QX_Status OU_open_uniImg(QX_OU_SysInfo* info, QX_OU_UniImg** out, const char* path, const char* member);
// The same for a container held in memory: SIZE bytes at BYTES, which stay
// until the container is closed. The check before a burn compares what the
// entries need with SIZE.
QX_Status OU_open_uniImg_memory(QX_OU_SysInfo* info, QX_OU_UniImg** out, const void* bytes, size_t size);
QX_Status OU_close_uniImg(QX_OU_SysInfo* info, QX_OU_UniImg* img);

// Reads exactly N bytes of the member; 0 or QX_OU_ERR_IMAGE_ACCESS.
QX_Status OU_read_uniImg(QX_OU_UniImg* img, void* buffer, uint32_t n);
// Reads N bytes of the member and drops them.
QX_Status OU_skip_uniImg(QX_OU_UniImg* img, uint64_t n);

// The copy an entry of version V goes to, and the version that copy gets.
struct QX_OU_BurnTarget {
    uint8_t copyB;  // 0: copy A
    uint32_t first;
    uint32_t blocks;
    uint64_t version;
};
// 1 with *out filled when the entry is to be written, 0 when it is skipped:
// V is not above the version it would replace and ALLOW is clear, or no
// version above the other copy's exists.
int OU_choose_copy(const QX_OU_VersionRow* row, uint64_t v, uint8_t allow, QX_OU_BurnTarget* out);

// The check before a burn: the whole package archive is read once through the
// container's open file, from its start (see verify_archive_fd; a container
// held in memory: its bytes), and what the burn will read of it is learnt:
// the header and entries as they were read, and a CRC-32 of each entry's
// data. A container cut short or damaged anywhere fails here, with
// QX_OU_ERR_IMAGE_ACCESS.
QX_Status OU_check_uniImg(QX_OU_SysInfo* info, QX_OU_UniImg* img);

// The whole burn, with the allow-any-version flag of the status block. It
// holds the burn lock (burn_lock.h) from its start to its end: another burn
// running gives QX_OU_ERR_BUSY with nothing written. Before the first erase
// the package is checked (OU_check_uniImg, unless done), then read again from
// its start through the same open file; a file whose size, inode or
// modification time has changed since it was opened, or whose header reads
// differently now, is refused with QX_OU_ERR_IMAGE_ACCESS and nothing
// written. Each entry's data as the burn reads them must have the CRC the
// check learnt: otherwise the burn ends there with QX_OU_ERR_IMAGE_ACCESS
// before the entry's row gets its new version. 0 when every entry was written
// or skipped; the result of the sub-image that failed (the burn stops there,
// its row keeps its version); QX_OU_ERR_NO_UPDATE when entries were refused
// for their versions and none was written; QX_OU_ERR_SYSTEM when the
// container does not fit this system (nothing written).
QX_Status OU_burn_uniImg(QX_OU_SysInfo* info, QX_OU_UniImg* img);
// The same with the flag given.
QX_Status OU_burn_uniImg_allow(QX_OU_SysInfo* info, QX_OU_UniImg* img, uint8_t allow);

// Erases and writes entry I into blocks FIRST.. FIRST+BLOCKS-1 of the chip,
// passing over bad blocks; refused before erasing when its data does not fit
// the good blocks of the range within the entry's spare blocks.
QX_Status burn_subimg_generic(QX_OU_SysInfo* info, QX_OU_UniImg* img, int i, uint32_t first, uint32_t blocks);
// Writes entry I, one erase block, as the eight boot-loader copies from block
// FIRST on (copy 7 first, copy 0 last), each with the version-table area of
// the current good copy. A copy that fails is marked bad and ends the burn
// of the copies. 0 when every copy not marked bad was written and read back.
QX_Status burn_subimg_bootloader(QX_OU_SysInfo* info, QX_OU_UniImg* img, int i, uint32_t first);
// Writes the status word (STATUS_ONLY) or the whole in-memory version table
// into the boot-loader copies: the table area of the first good copy, the
// code that most copies hold. Copies fail as in burn_subimg_bootloader.
QX_Status OU_update_version_table(QX_OU_SysInfo* info, uint8_t statusOnly);

// The burn command's work: "ouimg.bin" of PACKAGE_DIR opened, burnt, closed.
QX_Status OU_burn_package(QX_OU_SysInfo* info, const char* packageDir, const char* unused);
