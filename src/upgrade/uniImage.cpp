// The sub-image container and its burn into NAND.
#include "upgrade/uniImage.h"

#include <archive.h>
#include <signal.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "board/board.h"
#include "osal/qx_osal.h"
#include "upgrade/archive.h"
#include "upgrade/burn_lock.h"
#include "upgrade/getsysinfo_internal.h"
#include "upgrade/online_upgrade.h"
#include "upgrade/online_upgrade_task.h"
#include "upgrade/ou_log.h"

namespace {

constexpr char kBootloader[] = "bootloader";
constexpr uint32_t kSkipChunk = 64 * 1024;

std::atomic<bool> g_containerOpen{false};  // one open container per process

uint64_t blocks_for(uint64_t size, uint32_t eraseSize) { return size / eraseSize + (size % eraseSize != 0); }

// A 16-byte name field (it need not be terminated) as the log shows it: it
// comes from the package or the flash, so its control characters are escaped.
std::string name_of(const char (&name)[QX_OU_VTABLE_NAME_SIZE]) {
    return OU_Printable(std::string_view(name, strnlen(name, QX_OU_VTABLE_NAME_SIZE)));
}

bool entry_is(const QX_OU_SubImageEntry& e, const char* name) {
    return strnlen(e.name, QX_OU_VTABLE_NAME_SIZE) == std::strlen(name) &&
           std::strncmp(e.name, name, QX_OU_VTABLE_NAME_SIZE) == 0;
}

// Bytes of entry E in the stream.
uint64_t stream_bytes(const QX_OU_SubImageEntry& e, uint32_t eraseSize) {
    return entry_is(e, kBootloader) ? eraseSize : e.size;
}

unsigned major_of(uint64_t v) { return static_cast<unsigned>(v >> 32); }
unsigned minor_of(uint64_t v) { return static_cast<unsigned>(v & 0xffffffffu); }

bool overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

// The boot loader's eight copies: the first eight blocks of its partition.
bool bootloader_blocks(const QX_OU_NandInfo& nand, uint32_t* first) {
    const QX_OU_Partition* p = OU_find_partition(&nand, kBootloader);
    if (!p || nand.eraseSize == 0 || p->offset % nand.eraseSize ||
        p->size / nand.eraseSize < QX_OU_BOOTLOADER_COPIES)
        return false;
    *first = p->offset / nand.eraseSize;
    return true;
}

// Whether ROW's copies can be burnt on this chip: inside it, apart from each
// other, and apart from the boot loader's copies unless ROW is the boot
// loader's own row, which must name exactly those copies. Prints why not.
bool row_burnable(const QX_OU_NandInfo& nand, const QX_OU_VersionRow& row) {
    const std::string name = name_of(row.name);
    const uint64_t chipBlocks = nand.chipSize / nand.eraseSize;
    auto refuse = [&](const char* why) {
        OU_Log(QX_OU_LOG_ERROR, "version table row %s (A %u+%u, B %u+%u): %s\n", name.c_str(), row.startA,
               row.blocksA, row.startB, row.blocksB, why);
        return false;
    };
    if (row.blocksA == 0 || row.blocksB == 0 || uint64_t{row.startA} + row.blocksA > chipBlocks ||
        uint64_t{row.startB} + row.blocksB > chipBlocks)
        return refuse("a copy lies outside the chip");
    const bool single = row.startA == row.startB;
    if (!single && overlaps(row.startA, row.blocksA, row.startB, row.blocksB))
        return refuse("its copies overlap");
    uint32_t boot = 0;
    if (!bootloader_blocks(nand, &boot)) return refuse("no boot-loader partition of eight blocks");
    if (OU_version_row_is(&row, kBootloader)) {
        if (!single || row.startA != boot || row.blocksA != QX_OU_BOOTLOADER_COPIES || row.blocksB != row.blocksA)
            return refuse("it does not name the first eight blocks of the boot-loader partition");
        return true;
    }
    if (overlaps(row.startA, row.blocksA, boot, QX_OU_BOOTLOADER_COPIES) ||
        overlaps(row.startB, row.blocksB, boot, QX_OU_BOOTLOADER_COPIES))
        return refuse("a copy lies on the boot loader's copies");
    return true;
}

// Whether entry E fits blocks FIRST.. FIRST+BLOCKS-1: its data needs that
// many good blocks there, with no more bad ones on their way than its spare
// blocks. Prints why not.
QX_Status subimg_fits(QX_OU_SysInfo* info, const QX_OU_SubImageEntry& e, uint32_t first, uint32_t blocks) {
    const int fd = info->nand.chip;
    const uint32_t es = info->nand.eraseSize;
    const uint64_t end = uint64_t{first} + blocks;
    const uint64_t need = blocks_for(e.size, es);
    uint64_t good = 0, bad = 0;
    for (uint64_t b = first; b < end && good < need; ++b) {
        uint8_t isBad = 0;
        if (NAND_CheckBadBlock(fd, b * es, &isBad) != QX_OK) {
            OU_Log(QX_OU_LOG_ERROR, "can not check the bad block information\n");
            return QX_OU_ERR_NAND;
        }
        isBad ? ++bad : ++good;
    }
    if (good < need) {
        OU_Log(QX_OU_LOG_ERROR, "%s: %s needs %" PRIu64 " blocks, blocks %u+%u have %" PRIu64 " good ones\n",
               "burn_subimg_generic", name_of(e.name).c_str(), need, first, blocks, good);
        return QX_OU_ERR_NO_SPACE;
    }
    if (bad > e.spare) {
        OU_Log(QX_OU_LOG_ERROR, "%s: too many bad blocks\n", "burn_subimg_generic");
        return QX_OU_ERR_NAND;
    }
    return QX_OK;
}

// Writes BLOCK into the boot-loader copies COPIES-1 down to 0 at blocks
// FIRST + c of FD; copy 0, which is read first, goes last. A copy marked bad
// is passed over. A copy that fails is erased and marked bad, and no further
// copy is erased: a chip that has stopped taking writes keeps the copies it
// has. 0 when every other copy was written and read back.
QX_Status write_boot_copies(int fd, uint32_t first, uint32_t copies, const uint8_t* block, uint32_t es, bool verbose) {
    int written = 0;
    for (int c = static_cast<int>(copies) - 1; c >= 0; --c) {
        const uint32_t b = first + static_cast<uint32_t>(c);
        const off_t at = static_cast<off_t>(uint64_t{b} * es);
        if (verbose) OU_Log(QX_OU_LOG_PROGRESS, "\terasing bootloader copy %d...\n", c);
        NAND_Erase(fd, b, 1);
        if (verbose) OU_Log(QX_OU_LOG_PROGRESS, "\tupdating bootloader copy %d ...\n", c);
        QX_Status st = board::lseek(fd, at, SEEK_SET) == at ? NAND_Write(fd, block, es) : QX_OU_ERR_NAND;
        if (st == QX_OK) {
            ++written;
            continue;
        }
        if (st == QX_OU_NAND_BAD_BLOCK) continue;
        OU_Log(QX_OU_LOG_ERROR, "bootloader copy %d failed (0x%08X), no further copy is written\n", c,
               static_cast<unsigned>(st));
        if (st != QX_ERR_NO_MEMORY) {
            NAND_Erase(fd, b, 1);
            NAND_MarkBad(fd, static_cast<uint32_t>(at), es);
        }
        return st == QX_ERR_NO_MEMORY ? st : QX_OU_ERR_NAND;
    }
    return written > 0 ? QX_OK : QX_OU_ERR_NAND;
}

QX_Status read_container(QX_OU_SysInfo* info, QX_OU_UniImg* img);

// A fresh reader of IMG's package (or of the container held in memory) that
// stands at the container's first byte: the file is read from its start
// again, through the descriptor that was opened once.
QX_Status seek_member(QX_OU_UniImg* img) {
    close_archive(img->reader);
    img->reader = nullptr;
    img->readError = nullptr;
    if (img->held) {
        img->reader = archive_read_new();
        if (!img->reader) return QX_ERR_NO_MEMORY;
        struct archive_entry* e = nullptr;
        if (archive_read_support_format_raw(img->reader) != ARCHIVE_OK ||
            archive_read_open_memory(img->reader, img->held, img->heldBytes) != ARCHIVE_OK ||
            archive_read_next_header(img->reader, &e) != ARCHIVE_OK)
            return QX_OU_ERR_IMAGE_ACCESS;
        return QX_OK;
    }
    QX_Status st = open_archive_fd(img->fd, &img->reader, &img->readError);
    if (st != QX_OK) return st;
    const std::string shown = OU_Printable(img->path);
    for (;;) {
        struct archive_entry* e = nullptr;
        int r = archive_next_member(img->reader, &e, [&] {
            OU_Log(QX_OU_LOG_PROGRESS, "Retrying to read archive %s...", shown.c_str());
        });
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_OK) {
            const char* why = archive_error_string(img->reader);
            OU_Log(QX_OU_LOG_ERROR, "%s", OU_Printable(why ? why : "unknown archive error").c_str());
            if (r == ARCHIVE_FATAL) return QX_OU_ERR_IMAGE_ACCESS;
            if (r < ARCHIVE_WARN) continue;
        }
        const char* name = archive_member_name(e);
        if (name && img->member == name) return QX_OK;
    }
    OU_Log(QX_OU_LOG_ERROR, "%s: fail to find uniimg inside ouimg\n", "OU_open_uniImg");
    return QX_OU_ERR_IMAGE_ACCESS;
}

// Opens the package file at PATH, finds the member and reads the header and
// the entries into IMG.
QX_Status open_container(QX_OU_SysInfo* info, QX_OU_UniImg* img, const char* path) {
    img->fd = open_package(path, &img->opened);
    if (img->fd < 0) return QX_OU_ERR_IMAGE_ACCESS;
    QX_Status st = seek_member(img);
    return st == QX_OK ? read_container(info, img) : st;
}

// Reads the header and the entries into IMG, whose reader stands at the
// container's first byte.
QX_Status read_container(QX_OU_SysInfo* info, QX_OU_UniImg* img) {
    QX_Status st;
    uint8_t head[QX_OU_UNIIMG_HEADER_SIZE];
    if ((st = OU_read_uniImg(img, head, sizeof head)) != QX_OK) return st;
    QX_OU_UniImgHeader& h = img->header;
    OU_decode_uniimg_header(head, &h);
    if (h.entryCount > QX_OU_UNIIMG_MAX_ENTRIES) {
        OU_Log(QX_OU_LOG_ERROR, "%s: %u sub images, at most %u are allowed\n", "OU_open_uniImg", h.entryCount,
               QX_OU_UNIIMG_MAX_ENTRIES);
        return QX_OU_ERR_IMAGE_FORMAT;
    }

    // The platform check: the products in 64 bits, so that no wrap can match.
    const QX_OU_NandInfo& nand = info->nand;
    const uint64_t blockSize = uint64_t{h.pagesPerBlock} * h.pageSize;
    const uint64_t chipSize = blockSize * h.blocksPerChip;
    if (h.pageSize != nand.pageSize || blockSize != nand.eraseSize || chipSize != nand.chipSize ||
        (h.ddr & 0xf) != info->ddrType || (h.ddr >> 4) != info->ddrChannels) {
        OU_Log(QX_OU_LOG_ERROR, "uni-image and platform mismatch\n");
        OU_Log(QX_OU_LOG_ERROR,
               "\tuni-image info: pagesize=%d blksize=%d chipsize=%d cputype=0x%x drtype=%d ddrchannel=%d\n",
               static_cast<int>(h.pageSize), static_cast<int>(h.pagesPerBlock * h.pageSize),
               static_cast<int>(h.blocksPerChip * h.pagesPerBlock * h.pageSize), h.cpuType, h.ddr & 0xf, h.ddr >> 4);
        OU_Log(QX_OU_LOG_ERROR,
               "\tsystem info: pagesize=%d blksize=%d chipsize=%" PRId64
               " cputype=0x%x ddrtype=%d ddrchannel=%d\n",
               static_cast<int>(nand.pageSize), static_cast<int>(nand.eraseSize),
               static_cast<int64_t>(nand.chipSize), info->cpuType, info->ddrType, info->ddrChannels);
        return QX_OU_ERR_PLATFORM_MISMATCH;
    }

    std::vector<uint8_t> table;
    try {
        table.resize(size_t{QX_OU_UNIIMG_ENTRY_SIZE} * h.entryCount);
        img->entries.resize(h.entryCount);
        img->rowMap.assign(h.entryCount, -1);
    } catch (const std::bad_alloc&) {
        return QX_ERR_NO_MEMORY;
    }
    if (!table.empty() && (st = OU_read_uniImg(img, table.data(), static_cast<uint32_t>(table.size()))) != QX_OK)
        return st;
    img->head.assign(head, head + sizeof head);
    img->head.insert(img->head.end(), table.begin(), table.end());

    const uint32_t es = nand.eraseSize;
    const uint64_t chipBlocks = nand.chipSize / es;
    const auto& rows = info->table->rows;
    for (uint32_t i = 0; i < h.entryCount; ++i) {
        QX_OU_SubImageEntry& e = img->entries[i];
        OU_decode_subimage_entry(&table[size_t{QX_OU_UNIIMG_ENTRY_SIZE} * i], &e);
        const std::string name = name_of(e.name);
        OU_Log(QX_OU_LOG_PROGRESS, "finding sub image in current version table: name-%s startblkind-%d numblks-%d\n",
               name.c_str(), static_cast<int>(e.first), static_cast<int>(e.blocks));
        // What the stream and the flash cannot hold is refused before anything is read further.
        const uint64_t need = blocks_for(e.size, es);
        const bool boot = entry_is(e, kBootloader);
        if (e.blocks == 0 || uint64_t{e.first} + e.blocks > chipBlocks || (boot ? e.size > es : need > e.blocks)) {
            OU_Log(QX_OU_LOG_ERROR, "%s: sub image %s of %" PRIu64 " bytes does not fit blocks %u+%u of the chip\n",
                   "OU_open_uniImg", name.c_str(), e.size, e.first, e.blocks);
            return QX_OU_ERR_IMAGE_FORMAT;
        }
        // Two entries for the same blocks would write one copy over the other.
        for (uint32_t j = 0; j < i; ++j) {
            const QX_OU_SubImageEntry& o = img->entries[j];
            if (overlaps(e.first, e.blocks, o.first, o.blocks)) {
                OU_Log(QX_OU_LOG_ERROR, "%s: sub images %s (blocks %u+%u) and %s (blocks %u+%u) name the same blocks\n",
                       "OU_open_uniImg", name_of(o.name).c_str(), o.first, o.blocks, name.c_str(), e.first, e.blocks);
                return QX_OU_ERR_IMAGE_FORMAT;
            }
        }
        OU_status_add_total(static_cast<uint32_t>(need));
        for (size_t r = 0; r < rows.size(); ++r) {
            if (std::strncmp(rows[r].name, e.name, QX_OU_VTABLE_NAME_SIZE) == 0 && rows[r].startA == e.first &&
                rows[r].blocksA == e.blocks) {
                img->rowMap[i] = static_cast<int>(r);
                break;
            }
        }
        if (img->rowMap[i] < 0) {
            OU_Log(QX_OU_LOG_PROGRESS,
                   "fail to find sub image in current version table: name-%s startblkind-%d numblks-%d\n",
                   name.c_str(), static_cast<int>(e.first), static_cast<int>(e.blocks));
            img->partsDiffer = 1;
        } else if (!row_burnable(nand, rows[img->rowMap[i]])) {
            img->rowMap[i] = -1;
            img->partsDiffer = 1;
        }
    }
    return QX_OK;
}

// A container held in memory, read as libarchive's one raw member.
QX_Status open_held_container(QX_OU_SysInfo* info, QX_OU_UniImg* img, const void* bytes, size_t size) {
    static const uint8_t kNothing = 0;
    img->held = bytes ? bytes : &kNothing;
    img->heldBytes = size;
    QX_Status st = seek_member(img);
    return st == QX_OK ? read_container(info, img) : st;
}

// The blocks entry E is written to in copy T: "sysconf" takes the upper half.
void write_range(const QX_OU_SubImageEntry& e, const QX_OU_BurnTarget& t, uint32_t* first, uint32_t* blocks) {
    const bool half = entry_is(e, "sysconf");
    *first = half ? t.first + t.blocks / 2 : t.first;
    *blocks = half ? t.blocks / 2 : t.blocks;
}

// What the check learns of the container's bytes as they stream by: whether
// its header and entries are those read when it was opened, and the CRC-32 of
// each entry's data (of the bytes the burn reads for it).
class ContainerDigest {
public:
    ContainerDigest(const QX_OU_UniImg& img, uint32_t eraseSize) : img_(img) {
        for (const auto& e : img.entries) sizes_.push_back(stream_bytes(e, eraseSize));
        crc_.assign(sizes_.size(), static_cast<uint32_t>(crc32(0, nullptr, 0)));
    }

    void feed(const uint8_t* p, size_t n) {
        bytes_ += n;
        const size_t headLeft = img_.head.size() - std::min(headSeen_, img_.head.size());
        if (headLeft > 0) {
            const size_t take = std::min(headLeft, n);
            sameHead_ = sameHead_ && std::memcmp(p, img_.head.data() + headSeen_, take) == 0;
            headSeen_ += take;
            p += take;
            n -= take;
        }
        while (n > 0 && entry_ < sizes_.size()) {
            const uint64_t left = sizes_[entry_] - inEntry_;
            if (left == 0) {
                ++entry_;
                inEntry_ = 0;
                continue;
            }
            const size_t take = static_cast<size_t>(std::min<uint64_t>(left, n));
            crc_[entry_] = static_cast<uint32_t>(crc32_z(crc_[entry_], p, take));
            inEntry_ += take;
            p += take;
            n -= take;
        }
    }

    uint64_t bytes() const { return bytes_; }
    uint64_t needed() const {
        uint64_t need = img_.head.size();
        for (uint64_t b : sizes_) need += b;
        return need;
    }
    bool same_head() const { return sameHead_; }
    const std::vector<uint32_t>& crc() const { return crc_; }

private:
    const QX_OU_UniImg& img_;
    std::vector<uint64_t> sizes_;
    std::vector<uint32_t> crc_;
    uint64_t bytes_ = 0;
    size_t headSeen_ = 0;
    bool sameHead_ = true;
    size_t entry_ = 0;
    uint64_t inEntry_ = 0;
};

// The package file has not changed since it was opened: its size, inode and
// modification time.
bool unchanged_since_open(const QX_OU_UniImg* img) {
    if (img->fd < 0) return true;
    struct stat now;
    const struct stat& then = img->opened;
    return fstat(img->fd, &now) == 0 && now.st_size == then.st_size && now.st_ino == then.st_ino &&
           now.st_dev == then.st_dev && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

// The burn reads the container again from the package's start, through the
// same open file as the check: the file must not have changed since it was
// opened, and its header and entries must read as they did.
QX_Status reread_for_burn(QX_OU_UniImg* img) {
    const std::string shown = OU_Printable(img->path);
    auto changed = [&](const char* what) {
        OU_Log(QX_OU_LOG_ERROR, "%s: %s changed after it was checked (%s), nothing burnt\n", "OU_burn_uniImg",
               shown.c_str(), what);
        return QX_OU_ERR_IMAGE_ACCESS;
    };
    if (!unchanged_since_open(img)) return changed("its size, inode or modification time");
    if (QX_Status st = seek_member(img)) return st;
    std::vector<uint8_t> again(img->head.size());
    if (OU_read_uniImg(img, again.data(), static_cast<uint32_t>(again.size())) != QX_OK || again != img->head)
        return changed("its header and entries");
    return QX_OK;
}

// Reads the version table on flash again and takes it: another burn may have
// ended since the system information was read. Its rows must still name the
// sub-images and blocks the container's entries were mapped to.
QX_Status refresh_version_table(QX_OU_SysInfo* info) {
    std::unique_ptr<QX_OU_VersionTable> before = std::move(info->table);
    QX_Status st = OU_get_version_table(info);
    bool same = st == QX_OK && info->table->rows.size() == before->rows.size();
    for (size_t r = 0; same && r < before->rows.size(); ++r) {
        const QX_OU_VersionRow &a = before->rows[r], &b = info->table->rows[r];
        same = std::memcmp(a.name, b.name, sizeof a.name) == 0 && a.startA == b.startA && a.blocksA == b.blocksA &&
               a.startB == b.startB && a.blocksB == b.blocksB;
    }
    if (same) return QX_OK;
    info->table = std::move(before);
    OU_Log(QX_OU_LOG_ERROR, "%s: the version table on flash is not the one read at the start, nothing burnt\n",
           "OU_burn_uniImg");
    return st != QX_OK ? st : QX_OU_ERR_SYSTEM;
}

// Entry I's data as the burn has just read them (since readCrc was set to 0)
// are those the check read. Says which entry when not.
QX_Status data_as_checked(const QX_OU_UniImg* img, size_t i) {
    if (i >= img->crc.size() || img->crc[i] == img->readCrc) return QX_OK;
    OU_Log(QX_OU_LOG_ERROR, "%s: the data of %s read for the burn differ from the data checked\n", "OU_burn_uniImg",
           name_of(img->entries[i].name).c_str());
    return QX_OU_ERR_IMAGE_ACCESS;
}

// One step of a burn, decided before anything is written.
enum class Step { Write, Empty, Older };

}  // namespace

void OU_decode_uniimg_header(const uint8_t* b, QX_OU_UniImgHeader* out) {
    out->pageSize = get_u32(b + 0x0c);
    out->pagesPerBlock = get_u32(b + 0x14);
    out->blocksPerChip = get_u32(b + 0x18);
    out->entryCount = get_u32(b + 0x1c);
    out->ddr = b[0x20];
    out->cpuType = b[0x21];
}

void OU_decode_subimage_entry(const uint8_t* b, QX_OU_SubImageEntry* out) {
    std::memcpy(out->name, b, QX_OU_VTABLE_NAME_SIZE);
    out->size = get_u64(b + 0x10);
    out->version = static_cast<uint64_t>(get_u32(b + 0x20)) << 32 | get_u32(b + 0x1c);
    out->spare = get_u32(b + 0x24);
    out->first = get_u32(b + 0x28);
    out->blocks = get_u32(b + 0x2c);
}

namespace {

// The open of a container: one at a time, IMG released again when OPEN fails.
template <typename Open>
QX_Status open_one(QX_OU_SysInfo* info, QX_OU_UniImg** out, bool given, Open open) {
    QX_ASSERT(info != nullptr && out != nullptr);
    *out = nullptr;
    if (!given || !info->table || info->nand.chip < 0 || info->nand.eraseSize == 0) return QX_ERR_BAD_ARGUMENT;
    bool closed = false;
    if (!g_containerOpen.compare_exchange_strong(closed, true)) return QX_OU_ERR_BUSY;
    QX_OU_UniImg* img = new (std::nothrow) QX_OU_UniImg;
    QX_Status st = QX_ERR_NO_MEMORY;
    if (img) {
        try {
            st = open(img);
        } catch (const std::bad_alloc&) {
            st = QX_ERR_NO_MEMORY;
        }
    }
    if (st != QX_OK) {
        if (img) OU_close_uniImg(info, img);
        else g_containerOpen = false;
        return st;
    }
    *out = img;
    return QX_OK;
}

}  // namespace

QX_Status OU_open_uniImg(QX_OU_SysInfo* info, QX_OU_UniImg** out, const char* path, const char* member) {
    return open_one(info, out, path && member, [&](QX_OU_UniImg* img) {
        img->path = path;
        img->member = member;
        return open_container(info, img, path);
    });
}

QX_Status OU_open_uniImg_memory(QX_OU_SysInfo* info, QX_OU_UniImg** out, const void* bytes, size_t size) {
    return open_one(info, out, bytes || !size,
                    [&](QX_OU_UniImg* img) { return open_held_container(info, img, bytes, size); });
}

QX_Status OU_close_uniImg(QX_OU_SysInfo*, QX_OU_UniImg* img) {
    if (!img) return QX_OK;
    close_archive(img->reader);
    if (img->fd >= 0) ::close(img->fd);
    delete img;
    g_containerOpen = false;
    return QX_OK;
}

QX_Status OU_read_uniImg(QX_OU_UniImg* img, void* buffer, uint32_t n) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        la_ssize_t got = archive_read_data(img->reader, p, n);
        if (got <= 0) {
            // A read of the file that failed is named as such (a stick
            // pulled: EIO), whatever the reader made of it.
            const int err = img->readError ? *img->readError : 0;
            const char* why = err ? strerror(err) : got < 0 ? archive_error_string(img->reader) : nullptr;
            OU_Log(QX_OU_LOG_ERROR, "%s: %s\n", "OU_read_uniImg",
                   OU_Printable(why ? why : "uniimg ends too early").c_str());
            return QX_OU_ERR_IMAGE_ACCESS;
        }
        img->readCrc = static_cast<uint32_t>(crc32_z(img->readCrc, p, static_cast<size_t>(got)));
        p += got;
        n -= static_cast<uint32_t>(got);
    }
    return QX_OK;
}

QX_Status OU_skip_uniImg(QX_OU_UniImg* img, uint64_t n) {
    if (n == 0) return QX_OK;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kSkipChunk]);
    if (!buf) return QX_ERR_NO_MEMORY;
    while (n > 0) {
        uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(n, kSkipChunk));
        if (QX_Status st = OU_read_uniImg(img, buf.get(), len)) return st;
        n -= len;
    }
    return QX_OK;
}

int OU_choose_copy(const QX_OU_VersionRow* row, uint64_t v, uint8_t allow, QX_OU_BurnTarget* out) {
    QX_OU_BurnTarget t{};
    uint64_t above;  // the version the copy must get past to become the boot choice
    if (row->startA == row->startB) {
        t = {0, row->startA, row->blocksA, 0};
        above = row->versionA;
    } else if (row->versionB <= row->versionA) {
        t = {1, row->startB, row->blocksB, 0};
        above = row->versionA;
    } else {
        t = {0, row->startA, row->blocksA, 0};
        above = row->versionB;
    }
    if (v > above)
        t.version = v;
    else if (allow && above != UINT64_MAX)
        t.version = above + 1;  // a minor of 0xFFFFFFFF carries into the major
    else
        return 0;
    *out = t;
    return 1;
}

QX_Status burn_subimg_generic(QX_OU_SysInfo* info, QX_OU_UniImg* img, int i, uint32_t first, uint32_t blocks) {
    const QX_OU_SubImageEntry& e = img->entries[static_cast<size_t>(i)];
    const std::string name = name_of(e.name);
    const int fd = info->nand.chip;
    const uint32_t es = info->nand.eraseSize;
    const uint64_t end = uint64_t{first} + blocks;

    if (QX_Status st = subimg_fits(info, e, first, blocks)) return st;
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[es]);
    if (!chunk) return QX_ERR_NO_MEMORY;

    OU_Log(QX_OU_LOG_PROGRESS, "\terasing...\n");
    // A block that fails to erase is marked bad; the writes pass over it.
    NAND_Erase(fd, first, blocks);
    OU_Log(QX_OU_LOG_PROGRESS, "\twriting...\n");
    img->readCrc = 0;
    uint64_t left = e.size;
    uint64_t k = first;
    uint32_t failures = 0;
    while (left > 0) {
        const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(left, es));
        if (QX_Status st = OU_read_uniImg(img, chunk.get(), len)) return st;
        for (;;) {
            if (k >= end || failures > e.spare) {
                OU_Log(QX_OU_LOG_ERROR, "%s: too many bad blocks\n", "burn_subimg_generic");
                return QX_OU_ERR_NAND;
            }
            const off_t at = static_cast<off_t>(k * es);
            if (board::lseek(fd, at, SEEK_SET) != at) return QX_OU_ERR_NAND;
            QX_Status st = NAND_Write(fd, chunk.get(), len);
            if (st == QX_OK) break;
            if (st == QX_ERR_NO_MEMORY) return st;  // says nothing about the block
            if (st != QX_OU_NAND_BAD_BLOCK) {
                NAND_Erase(fd, static_cast<uint32_t>(k), 1);
                NAND_MarkBad(fd, static_cast<uint32_t>(at), es);
            }
            ++failures;
            ++k;
        }
        OU_status_advance(1);
        ++k;
        left -= len;
    }
    return data_as_checked(img, static_cast<size_t>(i));
}

QX_Status burn_subimg_bootloader(QX_OU_SysInfo* info, QX_OU_UniImg* img, int i, uint32_t first) {
    const int fd = info->nand.chip;
    const uint32_t es = info->nand.eraseSize;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[es]);
    std::unique_ptr<uint8_t[]> current(new (std::nothrow) uint8_t[es]);
    if (!block || !current) return QX_ERR_NO_MEMORY;
    img->readCrc = 0;
    if (QX_Status st = OU_read_uniImg(img, block.get(), es)) return st;
    if (QX_Status st = data_as_checked(img, static_cast<size_t>(i))) return st;
    if (QX_Status st = get_bootloader_block(info, current.get(), es)) return st;
    std::memcpy(block.get() + QX_OU_VTABLE_OFFSET, current.get() + QX_OU_VTABLE_OFFSET, QX_OU_VTABLE_AREA_SIZE);
    return write_boot_copies(fd, first, QX_OU_BOOTLOADER_COPIES, block.get(), es, true);
}

QX_Status OU_update_version_table(QX_OU_SysInfo* info, uint8_t statusOnly) {
    const uint32_t es = info->nand.eraseSize;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[es]);
    if (!block) return QX_ERR_NO_MEMORY;
    const QX_OU_Partition* part = OU_find_partition(&info->nand, kBootloader);
    if (!part) return QX_OU_ERR_NO_BOOTLOADER_PART;
    if (!info->table) return QX_OU_ERR_SYSTEM;
    if (QX_Status st = get_bootloader_block(info, block.get(), es)) return st;
    // The table comes from the first good copy, the code from the most copies:
    // a copy that a cut left with its table but not all its code is not
    // spread over the others.
    std::unique_ptr<uint8_t[]> code(new (std::nothrow) uint8_t[es]);
    if (!code) return QX_ERR_NO_MEMORY;
    if (get_bootloader_code(info, code.get(), es) >= 0) {
        std::memcpy(code.get() + QX_OU_VTABLE_OFFSET, block.get() + QX_OU_VTABLE_OFFSET, QX_OU_VTABLE_AREA_SIZE);
        block.swap(code);
    }
    uint8_t* area = block.get() + QX_OU_VTABLE_OFFSET;
    if (statusOnly)
        put_u32(area + 4, info->table->status);
    else if (OU_encode_version_table(info->table.get(), area, QX_OU_VTABLE_AREA_SIZE) == 0)
        return QX_OU_ERR_SYSTEM;

    const uint32_t copies = std::min<uint32_t>(QX_OU_BOOTLOADER_COPIES, part->size / es);
    return write_boot_copies(part->descriptor, 0, copies, block.get(), es, false);
}

QX_Status OU_burn_uniImg(QX_OU_SysInfo* info, QX_OU_UniImg* img) {
    return OU_burn_uniImg_allow(info, img, OU_status_allow_any_version());
}

namespace {

// The burn, under the burn lock.
QX_Status burn_locked(QX_OU_SysInfo* info, QX_OU_UniImg* img, uint8_t allow) {
    // The table on flash now: another burn may have ended since the system
    // information was read.
    if (QX_Status st = refresh_version_table(info)) return st;
    const size_t n = img->entries.size();
    const uint32_t es = info->nand.eraseSize;
    std::vector<QX_OU_VersionRow>& rows = info->table->rows;

    // Every decision is taken before the first write, on a copy of the table
    // (an entry sees what the entries before it would make of its row).
    std::vector<QX_OU_VersionRow> planned = rows;
    std::vector<Step> steps(n, Step::Write);
    std::vector<QX_OU_BurnTarget> targets(n);
    size_t writes = 0, older = 0;
    for (size_t i = 0; i < n; ++i) {
        const QX_OU_SubImageEntry& e = img->entries[i];
        QX_OU_VersionRow& row = planned[static_cast<size_t>(img->rowMap[i])];
        const std::string name = name_of(e.name);
        if (e.size == 0) {
            steps[i] = Step::Empty;
            OU_Log(QX_OU_LOG_PROGRESS, "%s: %s is empty, nothing to write\n", "OU_burn_uniImg", name.c_str());
        } else if (!OU_choose_copy(&row, e.version, allow, &targets[i])) {
            steps[i] = Step::Older;
            ++older;
            OU_Log(QX_OU_LOG_PROGRESS, "%s: %s version %u.%u is not above %u.%u on flash, skipped\n",
                   "OU_burn_uniImg", name.c_str(), major_of(e.version), minor_of(e.version),
                   major_of(std::max(row.versionA, row.versionB)), minor_of(std::max(row.versionA, row.versionB)));
        } else {
            uint32_t first, blocks;
            write_range(e, targets[i], &first, &blocks);
            if (!entry_is(e, kBootloader))
                if (QX_Status st = subimg_fits(info, e, first, blocks)) return st;
            (targets[i].copyB ? row.versionB : row.versionA) = targets[i].version;
            ++writes;
        }
    }
    if (writes == 0) {
        // Nothing to burn; copies that disagree (a table write cut short)
        // still get the table taken, so that the boot loader reads it too.
        if (info->tableSplit) {
            OU_Log(QX_OU_LOG_PROGRESS, "%s: the boot-loader copies hold different tables, each gets the one taken\n",
                   "OU_burn_uniImg");
            info->table->status = QX_OU_VTABLE_UPGRADED;
            if (QX_Status st = OU_update_version_table(info, 0)) return st;
            info->tableSplit = 0;
        }
        return older ? QX_OU_ERR_NO_UPDATE : QX_OK;
    }

    if (!img->checked)
        if (QX_Status st = OU_check_uniImg(info, img)) return st;
    if (QX_Status st = reread_for_burn(img)) return st;

    info->table->status = QX_OU_VTABLE_UPGRADING;
    if (QX_Status st = OU_update_version_table(info, 1)) {
        OU_Log(QX_OU_LOG_ERROR, "%s: fail to mark the version table, nothing burnt\n", "OU_burn_uniImg");
        return st;
    }

    QX_Status result = QX_OK;
    for (size_t i = 0; i < n && result == QX_OK; ++i) {
        const QX_OU_SubImageEntry& e = img->entries[i];
        if (steps[i] != Step::Write) {
            img->readCrc = 0;
            result = OU_skip_uniImg(img, stream_bytes(e, es));
            if (result == QX_OK) result = data_as_checked(img, i);
            continue;
        }
        const QX_OU_BurnTarget& t = targets[i];
        const std::string name = name_of(e.name);
        const int index = static_cast<int>(i);
        OU_Log(QX_OU_LOG_PROGRESS, "upgrading %s, from block %d (%d blks)\n", name.c_str(), static_cast<int>(t.first),
               static_cast<int>(t.blocks));
        QX_Status st;
        if (entry_is(e, kBootloader)) {
            st = burn_subimg_bootloader(info, img, index, t.first);
        } else {
            if (entry_is(e, "rootfs") || entry_is(e, "system")) board::kill(1, SIGPWR);
            uint32_t first, blocks;
            write_range(e, t, &first, &blocks);
            st = burn_subimg_generic(info, img, index, first, blocks);
        }
        QX_OU_VersionRow& row = rows[static_cast<size_t>(img->rowMap[i])];
        if (st == QX_OK) {
            (t.copyB ? row.versionB : row.versionA) = t.version;
        } else {
            OU_Log(QX_OU_LOG_ERROR, "%s: upgrading %s failed (0x%08X), copy %c keeps its version\n", "OU_burn_uniImg",
                   name.c_str(), static_cast<unsigned>(st), t.copyB ? 'B' : 'A');
            result = st;
        }
    }

    info->table->status = QX_OU_VTABLE_UPGRADED;
    QX_Status st = OU_update_version_table(info, 0);
    if (st != QX_OK) OU_Log(QX_OU_LOG_ERROR, "%s: fail to write the version table\n", "OU_burn_uniImg");
    return result != QX_OK ? result : st;
}

}  // namespace

QX_Status OU_burn_uniImg_allow(QX_OU_SysInfo* info, QX_OU_UniImg* img, uint8_t allow) {
    QX_ASSERT(info != nullptr && img != nullptr);
    if (img->partsDiffer) {
        OU_Log(QX_OU_LOG_ERROR, "partition table differs between ou image and target platform\n");
        return QX_OU_ERR_SYSTEM;
    }
    if (!info->nand.wholeChip || !info->table) {
        OU_Log(QX_OU_LOG_ERROR, "%s: burning needs the whole-chip device %s\n", "OU_burn_uniImg", "/dev/mtd_qx");
        return QX_OU_ERR_SYSTEM;
    }
    int release = -1;
    if (QX_Status st = OU_lock_burn(info->nand.chip, &release)) return st;
    QX_Status st = burn_locked(info, img, allow);
    OU_unlock_burn(release);
    return st;
}

QX_Status OU_check_uniImg(QX_OU_SysInfo* info, QX_OU_UniImg* img) {
    QX_ASSERT(info != nullptr && img != nullptr);
    ContainerDigest digest(*img, info->nand.eraseSize);
    QX_Status st = QX_OK;
    if (img->held) {
        digest.feed(static_cast<const uint8_t*>(img->held), img->heldBytes);
    } else {
        // The first member of that name is the container, as for the burn.
        bool passed = false;
        ArchiveCheck check;
        check.follow = img->member.c_str();
        check.onData = [&](const uint8_t* p, size_t n) {
            if (!passed) digest.feed(p, n);
        };
        check.onMember = [&](const char* name, uint64_t) { passed = passed || (name && img->member == name); };
        st = verify_archive_fd(img->fd, img->path.c_str(), check);
    }
    if (st == QX_OK && !digest.same_head()) {
        OU_Log(QX_OU_LOG_ERROR, "%s: %s changed after it was opened (%s), nothing burnt\n", "OU_burn_uniImg",
               OU_Printable(img->path).c_str(), "its header and entries");
        return QX_OU_ERR_IMAGE_ACCESS;
    }
    if (st == QX_OK && digest.bytes() < digest.needed()) {
        OU_Log(QX_OU_LOG_ERROR, "%s: uniimg holds %" PRIu64 " bytes, its entries need %" PRIu64 "\n",
               "OU_burn_uniImg", digest.bytes(), digest.needed());
        st = QX_OU_ERR_IMAGE_ACCESS;
    }
    if (st != QX_OK) {
        OU_Log(QX_OU_LOG_ERROR, "%s: the package is damaged or cut short, nothing burnt\n", "OU_burn_uniImg");
        return st;
    }
    img->crc = digest.crc();
    img->checked = true;
    return QX_OK;
}

QX_Status OU_burn_package(QX_OU_SysInfo* info, const char* packageDir, const char*) {
    if (!info || !packageDir) return QX_ERR_BAD_ARGUMENT;
    char path[QX_OU_PATH_MAX];
    struct stat sb;
    if (!package_archive_path(packageDir, path) || stat(path, &sb) != 0) {
        OU_Log(QX_OU_LOG_ERROR, "%s: online upgrade image not accessible\n", "OU_burn_package");
        return QX_OU_ERR_IMAGE_ACCESS;
    }
    QX_OU_UniImg* img = nullptr;
    QX_Status st = OU_open_uniImg(info, &img, path, QX_OU_UNIIMG_MEMBER);
    if (st != QX_OK) return st;
    st = OU_burn_uniImg(info, img);
    OU_close_uniImg(info, img);
    return st;
}
