// NAND system information: partitions from "mtdparts=", chip geometry, the
// partition devices, the DDR and CPU bytes and the boot loader's version table.
#include "upgrade/getsysinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "board/board.h"
#include "upgrade/getsysinfo_internal.h"
#include "upgrade/ou_log.h"

namespace {

// Only the first 1024 bytes of /proc/cmdline are read; an "mtdparts=" word past them is not found.
constexpr int kCmdlineSize = 1024;
// Refused sizes are logged by newpart; fill-up partitions ("-") are not checked against this.
constexpr uint32_t kMinPartitionSize = 4096;


// 99 is above every base parse_size uses, so any non-digit stops its loop. Hex letters stop it too
// unless the base is 16: in decimal 'a' gives 10, which is not below 10.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

void close_partitions(QX_OU_NandInfo* nand) {
    for (auto& row : nand->rows) {
        if (row.descriptor >= 0) board::close(row.descriptor);
        // Reset to -1 so that a second release does not close the same number again.
        row.descriptor = -1;
    }
}

// Parses one partition at *pos; false after printing why.
bool newpart(const char** pos, const char* end, size_t index, QX_OU_Partition* row) {
    // Grammar: size or "-", then "@offset", "(name)", "ro" and "lk", each optional. For example
    // "0x40000@0(boot)ro" gives size 0x40000, offset 0 and name "boot". *pos is advanced only on
    // success.
    const char* s = *pos;
    if (s < end && *s == '-') {
        row->size = QX_OU_PART_UNSET;
        ++s;
    } else {
        uint32_t size = 0;
        if (parse_size(s, end, &s, &size) != 0) return false;
        if (size < kMinPartitionSize) {
            OU_Log(QX_OU_LOG_ERROR, "partition size too small (%lx)\n", static_cast<unsigned long>(size));
            return false;
        }
        row->size = size;
    }
    row->offset = QX_OU_PART_UNSET;
    if (s < end && *s == '@') {
        uint32_t offset = 0;
        // s + 1 skips the '@'; parse_size leaves s after the offset and any suffix.
        if (parse_size(s + 1, end, &s, &offset) != 0) return false;
        row->offset = offset;
    }
    if (s < end && *s == '(') {
        // The search stays within the list's LENGTH bytes, so a name without ')' is refused rather
        // than read past the list.
        const char* close = static_cast<const char*>(std::memchr(s + 1, ')', static_cast<size_t>(end - s - 1)));
        if (!close) {
            OU_Log(QX_OU_LOG_ERROR, "no closing %c found in partition name\n", ')');
            return false;
        }
        row->name.assign(s + 1, close);
        s = close + 1;
    } else {
        char name[32];
        // An unnamed row is named by its position, e.g. index 2 gives "Partition_002".
        std::snprintf(name, sizeof name, "Partition_%03zu", index);
        row->name = name;
    }
    // The "ro" and "lk" flags are skipped but not stored, and only in this order: "lkro" leaves
    // "ro" unread and ends the list.
    if (end - s >= 2 && s[0] == 'r' && s[1] == 'o') s += 2;
    if (end - s >= 2 && s[0] == 'l' && s[1] == 'k') s += 2;
    *pos = s;
    return true;
}

QX_Status exceeds(int line) {
    OU_Log(QX_OU_LOG_ERROR, "%s,%d: partitioning exceeds flash size\n", "OU_get_NAND_Info", line);
    return QX_OU_ERR_SYSTEM;
}

}  // namespace

// Releasing on destruction closes every device the information still holds.
QX_OU_SysInfo::~QX_OU_SysInfo() { OU_release_sysinfo(this); }

// ---- "mtdparts=" ---------------------------------------------------------------

int parse_size(const char* text, const char* end, const char** after, uint32_t* value) {
    const char* s = text;
    int base = 10;
    // A leading 0 selects octal unless "0x" is followed by a hex digit. "010" is 8, "0x1000" is
    // 4096, and "0x" alone reads "0" and stops at 'x'.
    if (s < end && *s == '0') {
        base = 8;
        if (end - s >= 3 && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16) {
            base = 16;
            s += 2;
        }
    }
    uint64_t v = 0;
    for (; s < end && digit_value(*s) < base; ++s) {
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(digit_value(*s));
        // Stops once past 32 bits, so the 64-bit accumulator cannot overflow; the check below then
        // refuses the value.
        if (v > UINT32_MAX) break;
    }
    int shift = 0;
    if (s < end) {
        switch (*s) {
            case 'K': case 'k': shift = 10; ++s; break;
            case 'M': case 'm': shift = 20; ++s; break;
            case 'G': case 'g': shift = 30; ++s; break;
            default: break;
        }
    }
    // *after is set even on failure, pointing past the suffix.
    if (after) *after = s;
    // A value that does not fit 32 bits is refused, never cut down ("5G" is
    // not 1 GiB).
    if (v > (UINT32_MAX >> shift)) {
        OU_Log(QX_OU_LOG_ERROR, "mtdparts: number too large at \"%.*s\"\n", static_cast<int>(s - text), text);
        return -1;
    }
    *value = static_cast<uint32_t>(v << shift);
    return 0;
}

// Rows are built in a local vector and moved to *rows only on success, so *rows is untouched on
// any failure.
int parse_mtdparts(const char* list, int length, std::vector<QX_OU_Partition>* rows) {
    if (!list || length < 0 || !rows) return -1;
    const char* s = list;
    const char* end = list + length;
    std::vector<QX_OU_Partition> out;
    try {
        for (;;) {
            QX_OU_Partition row;
            if (!newpart(&s, end, out.size(), &row)) return -1;
            out.push_back(std::move(row));
            // A character other than ',' (such as ';' before another chip's list) ends this list
            // without error.
            if (s >= end || *s != ',') break;  // any other character ends the list
            // A fill-up partition takes the rest of the chip, so it must be the last one.
            if (out.back().size == QX_OU_PART_UNSET) {
                OU_Log(QX_OU_LOG_ERROR, "no partitions allowed after a fill-up partition\n");
                return -1;
            }
            ++s;
        }
    } catch (const std::bad_alloc&) {
        OU_Log(QX_OU_LOG_ERROR, "%s: out of memory\n", "newpart");
        return -1;
    }
    for (size_t i = 0; i < out.size(); ++i)
        OU_Log(QX_OU_LOG_INFO, "partition %d: name <%s>, offset %x, size %x\n", static_cast<int>(i),
               out[i].name.c_str(), out[i].offset, out[i].size);
    *rows = std::move(out);
    return 0;
}

const char* find_mtdparts(const char* cmdline, int length, int* listLength) {
    static const char kWord[] = "mtdparts=";
    const int kWordLen = static_cast<int>(sizeof kWord - 1);
    if (!cmdline || length <= 0) return nullptr;
    int i = 0;
    // Words are split only on spaces; a NUL byte inside LENGTH ends the search.
    while (i < length && cmdline[i]) {
        if (cmdline[i] == ' ') {
            ++i;
            continue;
        }
        int start = i;
        while (i < length && cmdline[i] && cmdline[i] != ' ') ++i;
        // Only words that start with "mtdparts=" are considered; i already points at the word's
        // end.
        if (i - start < kWordLen || std::memcmp(cmdline + start, kWord, kWordLen) != 0) continue;
        const void* colon = std::memchr(cmdline + start, ':', static_cast<size_t>(i - start));
        // A matching word without a colon ends the search; later words are not tried.
        if (!colon) return nullptr;
        const char* list = static_cast<const char*>(colon) + 1;
        // For example "console=ttyS0 mtdparts=nand:1M(boot),-(rest)" returns "1M(boot),-(rest)"
        // with *listLength 16.
        if (listLength) *listLength = static_cast<int>(cmdline + i - list);
        return list;
    }
    return nullptr;
}

QX_Status OU_get_partitions(const char* cmdline, int length, std::vector<QX_OU_Partition>* rows) {
    int listLength = 0;
    const char* list = find_mtdparts(cmdline, length, &listLength);
    if (!list || parse_mtdparts(list, listLength, rows) != 0) return QX_OU_ERR_SYSTEM;
    return QX_OK;
}

// Offsets and sizes are worked out in 64 bits and written back only after every check passes.
// Example with the whole chip at 0x8000000: rows "1M@0" and "-" give the second row offset
// 0x100000 and size 0x7F00000.
QX_Status OU_resolve_partitions(std::vector<QX_OU_Partition>* rows, uint64_t* chipSize, int wholeChip) {
    if (!rows || !chipSize || rows->empty()) return QX_OU_ERR_SYSTEM;
    uint64_t chip = *chipSize;
    uint64_t end = 0;  // where the previous partition ends
    std::vector<uint64_t> offsets, sizes;
    for (size_t i = 0; i < rows->size(); ++i) {
        const QX_OU_Partition& r = (*rows)[i];
        bool last = i + 1 == rows->size();
        uint64_t offset = r.offset == QX_OU_PART_UNSET ? end : r.offset;
        uint64_t size = r.size;
        if (r.size == QX_OU_PART_UNSET) {
            // Without the whole-chip device, *chipSize is the last partition's own size, which is
            // exactly what a last fill-up row spans.
            if (!wholeChip && last) {
                size = chip;  // the last partition's device reports its own size
            } else if (!wholeChip || offset >= chip) {
                return exceeds(354);
            } else {
                size = chip - offset;
            }
        }
        offsets.push_back(offset);
        sizes.push_back(size);
        end = offset + size;
    }
    // Without the whole-chip device, the chip is taken to end where the last partition ends.
    if (!wholeChip) chip = offsets.back() + sizes.back();
    for (size_t i = 0; i < rows->size(); ++i)
        if (offsets[i] + sizes[i] > chip || offsets[i] + sizes[i] > UINT32_MAX + 1ull)
            return exceeds(362);
    for (size_t i = 0; i < rows->size(); ++i) {
        (*rows)[i].offset = static_cast<uint32_t>(offsets[i]);
        (*rows)[i].size = static_cast<uint32_t>(sizes[i]);
    }
    *chipSize = chip;
    return QX_OK;
}

// ---- Version table -------------------------------------------------------------

QX_Status OU_decode_version_table(const uint8_t* area, uint32_t length, QX_OU_VersionTable* out) {
    if (!area || !out || length < QX_OU_VTABLE_HEADER_SIZE) return QX_OU_ERR_NAND;
    uint32_t count = get_u32(area + 8);
    // Count is at most 85, so 12 + 48 × count cannot overflow before it is compared with LENGTH.
    if (get_u32(area) != QX_OU_VTABLE_MAGIC || count > QX_OU_VTABLE_MAX_ROWS ||
        QX_OU_VTABLE_HEADER_SIZE + QX_OU_VTABLE_ROW_SIZE * count > length)
        return QX_OU_ERR_NAND;
    QX_OU_VersionTable t;
    t.magic = get_u32(area);
    t.status = get_u32(area + 4);
    t.rows.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Rows start at offset 12, so their 64-bit fields are not aligned.
        const uint8_t* r = area + QX_OU_VTABLE_HEADER_SIZE + QX_OU_VTABLE_ROW_SIZE * i;
        QX_OU_VersionRow& row = t.rows[i];
        // All 16 name bytes are copied as they are; a name that fills them has no NUL.
        std::memcpy(row.name, r, QX_OU_VTABLE_NAME_SIZE);
        row.versionA = get_u64(r + 16);
        row.startA = get_u32(r + 24);
        row.blocksA = get_u32(r + 28);
        row.versionB = get_u64(r + 32);
        row.startB = get_u32(r + 40);
        row.blocksB = get_u32(r + 44);
    }
    *out = std::move(t);
    return QX_OK;
}

uint32_t OU_encode_version_table(const QX_OU_VersionTable* table, uint8_t* area, uint32_t length) {
    if (!table || !area || table->rows.size() > QX_OU_VTABLE_MAX_ROWS) return 0;
    uint32_t count = static_cast<uint32_t>(table->rows.size());
    uint32_t bytes = QX_OU_VTABLE_HEADER_SIZE + QX_OU_VTABLE_ROW_SIZE * count;
    // For example two rows need 12 + 96 = 108 bytes, which is also the value returned.
    if (bytes > length) return 0;
    put_u32(area, table->magic);
    put_u32(area + 4, table->status);
    put_u32(area + 8, count);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* r = area + QX_OU_VTABLE_HEADER_SIZE + QX_OU_VTABLE_ROW_SIZE * i;
        const QX_OU_VersionRow& row = table->rows[i];
        std::memcpy(r, row.name, QX_OU_VTABLE_NAME_SIZE);
        put_u64(r + 16, row.versionA);
        put_u32(r + 24, row.startA);
        put_u32(r + 28, row.blocksA);
        put_u64(r + 32, row.versionB);
        put_u32(r + 40, row.startB);
        put_u32(r + 44, row.blocksB);
    }
    return bytes;
}

int OU_version_row_is(const QX_OU_VersionRow* row, const char* name) {
    if (!row || !name) return 0;
    size_t n = strnlen(row->name, QX_OU_VTABLE_NAME_SIZE);
    // The length is compared as well, so "boot" does not match a row named "bootloader".
    return std::strlen(name) == n && std::memcmp(row->name, name, n) == 0 ? 1 : 0;
}

// ---- System information --------------------------------------------------------

const QX_OU_Partition* OU_find_partition(const QX_OU_NandInfo* nand, const char* name) {
    if (!nand || !name) return nullptr;
    for (const auto& row : nand->rows)
        if (row.name == name) return &row;
    return nullptr;
}

void OU_release_sysinfo(QX_OU_SysInfo* info) {
    if (!info) return;
    close_partitions(&info->nand);
    if (info->nand.chip >= 0) board::close(info->nand.chip);
    // Resetting to defaults sets chip to -1, which OU_get_sysinfo reads as "nothing read".
    info->nand = QX_OU_NandInfo{};
    info->table.reset();
    info->tableSplit = 0;
}

QX_Status OU_get_NAND_Info(QX_OU_SysInfo* info) {
    if (!info) return QX_ERR_BAD_ARGUMENT;
    QX_OU_NandInfo& nand = info->nand;
    nand.rows.clear();

    // One byte more than is read, all zero, so the text stays NUL-terminated.
    char cmdline[kCmdlineSize + 1] = {};
    int fd = board::open("/proc/cmdline", O_RDONLY);
    if (fd < 0) return QX_OU_ERR_SYSTEM;
    ssize_t n = ou_read_full(fd, reinterpret_cast<uint8_t*>(cmdline), kCmdlineSize);
    board::close(fd);
    if (n <= 0) return QX_OU_ERR_SYSTEM;
    int length = static_cast<int>(n);
    // The command line ends at its first newline; the rest is not searched.
    if (const void* nl = std::memchr(cmdline, '\n', static_cast<size_t>(length)))
        length = static_cast<int>(static_cast<const char*>(nl) - cmdline);
    std::vector<QX_OU_Partition> rows;
    if (OU_get_partitions(cmdline, length, &rows) != QX_OK) return QX_OU_ERR_SYSTEM;

    // The chip: the whole-chip device, or else the last partition's.
    char path[32];
    // Without the whole-chip device, the last partition's device gives the geometry, and its size
    // becomes the chip size that OU_resolve_partitions adjusts.
    nand.wholeChip = access(board::path("/dev/mtd_qx").c_str(), F_OK) == 0 ? 1 : 0;
    if (nand.wholeChip)
        std::snprintf(path, sizeof path, "/dev/mtd_qx");
    else
        std::snprintf(path, sizeof path, "/dev/mtd%d", static_cast<int>(rows.size()) - 1);
    if (NAND_Get_Info(&nand, path) != QX_OK) {
        // Releasing closes whatever NAND_Get_Info may have left open and resets chip to -1.
        OU_release_sysinfo(info);
        return QX_OU_ERR_SYSTEM;
    }
    if (OU_resolve_partitions(&rows, &nand.chipSize, nand.wholeChip) != QX_OK) {
        OU_release_sysinfo(info);
        return QX_OU_ERR_SYSTEM;
    }
    nand.rows = std::move(rows);

    // Every partition device, checked against its row before it is used.
    for (size_t i = 0; i < nand.rows.size(); ++i) {
        QX_OU_Partition& row = nand.rows[i];
        // Row i is assumed to be "/dev/mtd" followed by i, so the command-line order must match
        // the kernel's numbering.
        std::snprintf(path, sizeof path, "/dev/mtd%d", static_cast<int>(i));
        row.descriptor = board::open(path, O_RDWR);
        if (row.descriptor < 0) {
            OU_Log(QX_OU_LOG_ERROR, "%s: Fail to open %s\n", "OU_get_NAND_Info", path);
            OU_release_sysinfo(info);
            return QX_OU_ERR_NAND;
        }
        mtd_info_user mi{};
        // A mismatch in size, erase size or page size means the command line and the kernel's
        // partitions differ, and nothing is used.
        if (board::ioctl(row.descriptor, MEMGETINFO, &mi) != 0 || mi.size != row.size ||
            mi.erasesize != nand.eraseSize || mi.writesize != nand.pageSize) {
            OU_Log(QX_OU_LOG_ERROR, "%s: %s (size 0x%08x) does not match partition <%s> (size 0x%08x)\n",
                   "OU_get_NAND_Info", path, mi.size, row.name.c_str(), row.size);
            OU_release_sysinfo(info);
            return QX_OU_ERR_NAND;
        }
    }

    OU_Log(QX_OU_LOG_PROGRESS,
           "\tCurrent system NAND chip info:\n\t\tpagesize=%d, erasesize=%d, chipsize=%" PRIu64 "L\n",
           static_cast<int>(nand.pageSize), static_cast<int>(nand.eraseSize), nand.chipSize);
    OU_Log(QX_OU_LOG_PROGRESS, "\tCurrent system partition table:\n");
    for (size_t i = 0; i < nand.rows.size(); ++i)
        OU_Log(QX_OU_LOG_PROGRESS, "\t\tPart %d: name <%s>, offset 0x%08x, size 0x%08x\n", static_cast<int>(i),
               nand.rows[i].name.c_str(), nand.rows[i].offset, nand.rows[i].size);
    return QX_OK;
}

QX_Status OU_get_DDR_Info(QX_OU_SysInfo* info) {
    if (!info) return QX_ERR_BAD_ARGUMENT;
    const QX_OU_NandInfo& nand = info->nand;
    // Erase block 0 of the chip: through the whole-chip device, or else
    // through the partition that starts the chip.
    int fd = nand.wholeChip ? nand.chip : -1;
    // Without the whole-chip device, the partition at offset 0 holds block 0; none means an error.
    for (size_t i = 0; fd < 0 && i < nand.rows.size(); ++i)
        if (nand.rows[i].offset == 0) fd = nand.rows[i].descriptor;
    // The erase block must reach past the CPU byte for the indexing below to stay in bounds.
    if (fd < 0 || nand.eraseSize <= QX_OU_CPU_OFFSET) {
        OU_Log(QX_OU_LOG_ERROR, "%s: no device holds erase block 0 of the chip\n", "OU_get_DDR_Info");
        return QX_OU_ERR_NAND;
    }
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[nand.eraseSize]);
    if (!block) return QX_ERR_NO_MEMORY;
    if (board::lseek(fd, 0, SEEK_SET) != 0 ||
        ou_read_full(fd, block.get(), nand.eraseSize) != static_cast<ssize_t>(nand.eraseSize))
        return QX_OU_ERR_NAND;
    // Block 0 is boot-loader copy 0. A write cut short can leave that copy
    // damaged while the others are whole: the bytes are taken from the code
    // that most copies hold.
    const QX_OU_Partition* boot = OU_find_partition(&nand, "bootloader");
    if (boot && boot->offset == 0 && nand.eraseSize >= QX_OU_MIN_ERASE_SIZE) {
        std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[nand.eraseSize]);
        // Block 0 as first read is kept when no code copy is found or memory is short.
        if (copy && get_bootloader_code(info, copy.get(), nand.eraseSize) >= 0) block = std::move(copy);
    }
    // For example a byte 0x23 gives DDR type 3 and 2 channels.
    info->ddrType = block[QX_OU_DDR_OFFSET] & 0xf;
    info->ddrChannels = block[QX_OU_DDR_OFFSET] >> 4;
    info->cpuType = block[QX_OU_CPU_OFFSET];
    return QX_OK;
}

namespace {

// Of the first N copies, those that are PRESENT vote with their VALUE: the
// first copy of the value the most of them hold, or -1 when none is present.
template <typename T>
int most_held(const T* value, const bool* present, uint32_t n) {
    // Each present copy counts the copies equal to it; strict ">" keeps the earliest on a tie. For
    // values A, B, B all present, copy 0 gets 1 vote and copy 1 gets 2, so 1 is returned.
    int best = -1, bestVotes = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (!present[i]) continue;
        int votes = 0;
        for (uint32_t j = 0; j < n; ++j) votes += present[j] && value[j] == value[i];
        if (votes > bestVotes) best = static_cast<int>(i), bestVotes = votes;
    }
    return best;
}

// Whether TABLE, read from a boot-loader copy, can be the board's: every row
// has a name (an erased row, all 0xFF, has none). Why not, or null. Whether a
// row's blocks can be burnt is for the burn to judge; a bit that flipped in
// one copy is outvoted by the others (get_bootloader_block).
const char* implausible(const QX_OU_VersionTable& table) {
    for (const auto& row : table.rows)
        if (row.name[0] == '\0' || static_cast<unsigned char>(row.name[0]) == 0xff) return "a row without a name";
    return nullptr;
}

}  // namespace

QX_Status get_bootloader_block(QX_OU_SysInfo* info, uint8_t* buffer, uint32_t length, bool* split) {
    if (!info || !buffer) return QX_ERR_BAD_ARGUMENT;
    if (split) *split = false;
    const QX_OU_Partition* part = OU_find_partition(&info->nand, "bootloader");
    if (!part) return QX_OU_ERR_NO_BOOTLOADER_PART;
    const uint32_t es = info->nand.eraseSize;
    if (es < QX_OU_MIN_ERASE_SIZE) {
        OU_Log(QX_OU_LOG_ERROR, "%s: erase size %u cannot hold the version table\n", "get_bootloader_block", es);
        return QX_OU_ERR_NAND;
    }
    if (length < es) return QX_ERR_BAD_ARGUMENT;
    const int fd = part->descriptor;
    // One copy per erase block, at most 8. For example a 256 KiB partition with 128 KiB blocks has
    // 2 copies.
    const uint32_t copies = std::min<uint32_t>(QX_OU_BOOTLOADER_COPIES, part->size / es);
    // Copy I into BUFFER, with its table in *AREA (the table's own bytes):
    // 0, 1 when it is passed over (bad, unreadable, no plausible table),
    // or an error.
    auto read_copy = [&](uint32_t i, std::string* area, bool quiet) -> QX_Status {
        // Copy i is erase block i of the bootloader partition.
        const off_t at = static_cast<off_t>(i) * es;
        if (board::lseek(fd, at, SEEK_SET) != at) {
            perror("get_bootloader_block");
            std::printf("can not seek to %d\n", static_cast<int>(at));
            return QX_OU_ERR_NAND;
        }
        // A copy that cannot be checked or read is passed over like a bad one.
        uint8_t bad = 0;
        // A bad-block check that fails is treated like a bad block, so that copy is skipped.
        if (NAND_CheckBadBlock(fd, static_cast<uint64_t>(at), &bad) != QX_OK) return 1;
        if (bad) {
            if (!quiet) std::printf("bad block at block %d\n", static_cast<int>(i));
            return 1;
        }
        ssize_t got = ou_read_full(fd, buffer, es);
        if (got != static_cast<ssize_t>(es)) {
            if (quiet) return 1;
            if (got < 0) perror("get_bootloader_block");
            std::fprintf(stderr, "read nand error, iRead = %d\n", static_cast<int>(got));
            return 1;
        }
        const uint8_t* t = buffer + QX_OU_VTABLE_OFFSET;
        if (get_u32(t) != QX_OU_VTABLE_MAGIC) {
            if (!quiet) std::fprintf(stderr, "bootloader %dth copy has wrong magic number\n", static_cast<int>(i));
            return 1;
        }
        // Checked before decoding so that the row count cannot ask for more than the area holds.
        uint32_t rows = get_u32(t + 8);
        if (rows > QX_OU_VTABLE_MAX_ROWS) {
            if (!quiet)
                std::fprintf(stderr, "bootloader %dth copy has %u rows, more than fit\n", static_cast<int>(i), rows);
            return 1;
        }
        QX_OU_VersionTable table;
        const char* why = nullptr;
        try {
            if (OU_decode_version_table(t, QX_OU_VTABLE_AREA_SIZE, &table) != QX_OK) return 1;
            why = implausible(table);
            // Only the header and rows are kept, so bytes after the last row do not affect the
            // vote.
            if (!why) area->assign(reinterpret_cast<const char*>(t), QX_OU_VTABLE_HEADER_SIZE + QX_OU_VTABLE_ROW_SIZE * rows);
        } catch (const std::bad_alloc&) {
            return QX_ERR_NO_MEMORY;
        }
        if (why) {
            if (!quiet) std::fprintf(stderr, "bootloader %dth copy has %s in its table\n", static_cast<int>(i), why);
            return 1;
        }
        return QX_OK;
    };
    // Every copy is read: the copies that hold a plausible table vote. Where
    // they all agree the first is taken; where they disagree (a bit that
    // flipped, a write cut short), the table the most copies hold, the first
    // of those on a tie.
    std::string tables[QX_OU_BOOTLOADER_COPIES];
    bool good[QX_OU_BOOTLOADER_COPIES] = {};
    for (uint32_t i = 0; i < copies; ++i) {
        QX_Status r = read_copy(i, &tables[i], false);
        // Only a failed seek or a memory error stops the read; every other result just marks the
        // copy as not voting.
        if (r != QX_OK && r != 1) return r;
        good[i] = r == QX_OK;
    }
    int best = most_held(tables, good, copies);
    // The copy taken is read once more: what the caller gets is that copy,
    // with the table that won.
    std::string again;
    // BUFFER holds the last copy read, so the winner is read again, quietly. If its table now
    // differs, nothing is returned.
    if (best >= 0 && (read_copy(static_cast<uint32_t>(best), &again, true) != QX_OK || again != tables[best]))
        best = -1;
    if (best < 0) {
        std::fprintf(stderr, "Fail to get bootloader block\n");
        return QX_OU_ERR_NAND;
    }
    if (split)
        for (uint32_t i = 0; i < copies; ++i) *split = *split || (good[i] && tables[i] != tables[best]);
    std::printf("bootloader read out from %dth copy\n", best);
    return QX_OK;
}

int get_bootloader_code(QX_OU_SysInfo* info, uint8_t* buffer, uint32_t length) {
    const QX_OU_Partition* part = info ? OU_find_partition(&info->nand, "bootloader") : nullptr;
    const uint32_t es = info ? info->nand.eraseSize : 0;
    if (!part || !buffer || es < QX_OU_MIN_ERASE_SIZE || length < es) return -1;
    const int fd = part->descriptor;
    const uint32_t copies = std::min<uint32_t>(QX_OU_BOOTLOADER_COPIES, part->size / es);
    auto read_copy = [&](uint32_t i) {
        const off_t at = static_cast<off_t>(i) * es;
        // Starting at 1 makes a failed check count as bad; the chain stops at the first failed
        // step.
        uint8_t bad = 1;
        return board::lseek(fd, at, SEEK_SET) == at && NAND_CheckBadBlock(fd, static_cast<uint64_t>(at), &bad) == QX_OK &&
               !bad && ou_read_full(fd, buffer, es) == static_cast<ssize_t>(es) &&
               get_u32(buffer + QX_OU_VTABLE_OFFSET) == QX_OU_VTABLE_MAGIC &&
               get_u32(buffer + QX_OU_VTABLE_OFFSET + 8) <= QX_OU_VTABLE_MAX_ROWS;
    };
    // FNV-1a of every readable copy with a table, outside the table area,
    // taken a 64-bit word at a time (the area and the erase size are whole
    // words).
    static_assert(QX_OU_VTABLE_OFFSET % 8 == 0 && QX_OU_VTABLE_AREA_SIZE % 8 == 0);
    uint64_t hash[QX_OU_BOOTLOADER_COPIES] = {};
    bool whole[QX_OU_BOOTLOADER_COPIES] = {};
    for (uint32_t i = 0; i < copies; ++i) {
        if (!(whole[i] = read_copy(i))) continue;
        uint64_t h = 0xcbf29ce484222325ull;
        // The version-table area is skipped, so copies that differ only in their tables hash
        // alike.
        for (uint32_t k = 0; k + 8 <= es; k += 8) {
            if (k == QX_OU_VTABLE_OFFSET) k += QX_OU_VTABLE_AREA_SIZE;
            // An area ending at the block's end leaves nothing more to hash.
            if (k + 8 > es) break;
            uint64_t w;
            std::memcpy(&w, buffer + k, sizeof w);
            h = (h ^ w) * 0x100000001b3ull;
        }
        hash[i] = h;
    }
    const int best = most_held(hash, whole, copies);
    // The buffer holds the last copy read, so the winner is read again and must pass the same
    // checks.
    if (best < 0 || !read_copy(static_cast<uint32_t>(best))) return -1;
    return best;
}

QX_Status OU_get_version_table(QX_OU_SysInfo* info) {
    if (!info) return QX_ERR_BAD_ARGUMENT;
    const uint32_t es = info->nand.eraseSize;
    // At least one byte is allocated; a zero erase size is then refused by get_bootloader_block.
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[es ? es : 1]);
    if (!block) return QX_ERR_NO_MEMORY;
    bool split = false;
    if (QX_Status r = get_bootloader_block(info, block.get(), es, &split)) return r;
    std::unique_ptr<QX_OU_VersionTable> table(new (std::nothrow) QX_OU_VersionTable);
    if (!table) return QX_ERR_NO_MEMORY;
    try {
        if (QX_Status r = OU_decode_version_table(block.get() + QX_OU_VTABLE_OFFSET, QX_OU_VTABLE_AREA_SIZE,
                                                  table.get()))
            return r;
    } catch (const std::bad_alloc&) {
        return QX_ERR_NO_MEMORY;
    }
    // The previous table is replaced only when every step has succeeded.
    info->table = std::move(table);
    info->tableSplit = split ? 1 : 0;
    return QX_OK;
}

QX_Status OU_get_sysinfo(QX_OU_SysInfo* info) {
    if (!info) return QX_ERR_BAD_ARGUMENT;
    // A chip that is already open means the information was read; it is not re-read until
    // released.
    if (info->nand.chip != -1) return QX_OK;
    // Failures of OU_get_NAND_Info leave no device open, so nothing is released here.
    if (QX_Status r = OU_get_NAND_Info(info)) return r;
    QX_Status r = OU_get_DDR_Info(info);
    if (r == QX_OK) r = OU_get_version_table(info);
    // A DDR or version-table failure closes everything, so the next call starts afresh.
    if (r != QX_OK) OU_release_sysinfo(info);
    return r;
}
