// MTD access: geometry, erase, write with read-back, bad-block marks.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "board/board.h"
#include "upgrade/getsysinfo.h"
#include "upgrade/getsysinfo_internal.h"
#include "upgrade/ou_log.h"

// The requests and records of the Linux MTD user interface.
static_assert(MEMGETINFO == 0x80204d01u && sizeof(struct mtd_info_user) == 32);
static_assert(MEMERASE == 0x40084d02u && sizeof(struct erase_info_user) == 8);
// MEMGETBADBLOCK and MEMSETBADBLOCK take a pointer to a 64-bit offset, which is why
// NAND_CheckBadBlock and NAND_MarkBad pass an int64_t.
static_assert(MEMGETBADBLOCK == 0x40084d0bu && MEMSETBADBLOCK == 0x40084d0cu && sizeof(int64_t) == 8);

// Loops because board::read may return fewer bytes than asked, and retries an interrupted read. An
// error after some bytes returns the bytes so far, and an error before any returns -1. End of
// device stops the loop: asking 4096 when reads give 2048 and then 0 returns 2048, and an end
// before any byte returns 0.
ssize_t ou_read_full(int fd, uint8_t* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = board::read(fd, buf + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// On success the open read-write descriptor is left in nand->chip and the caller owns it. A failed
// ioctl or a bad geometry closes it and sets chip to -1, while a failed open leaves chip as it
// was.
QX_Status NAND_Get_Info(QX_OU_NandInfo* nand, const char* path) {
    if (!nand || !path) return QX_ERR_BAD_ARGUMENT;
    int fd = board::open(path, O_RDWR);
    if (fd < 0) {
        perror("NAND_Get_Info");
        return QX_OU_ERR_SYSTEM;
    }
    mtd_info_user mi{};
    if (board::ioctl(fd, MEMGETINFO, &mi) != 0) {
        perror("NAND_Get_Info");
        board::close(fd);
        nand->chip = -1;
        return QX_OU_ERR_SYSTEM;
    }
    // Every later division and loop stands on these numbers.
    if (mi.writesize == 0 || mi.erasesize == 0 || mi.erasesize % mi.writesize || mi.size % mi.erasesize ||
        mi.size == 0) {
        // For instance an erase size of 131072 with a page size of 2048 passes, giving 64 pages
        // per block; a size that is not a whole number of blocks is refused.
        OU_Log(QX_OU_LOG_ERROR, "%s: %s reports size %u, erase size %u, page size %u\n", "NAND_Get_Info", path,
               mi.size, mi.erasesize, mi.writesize);
        board::close(fd);
        nand->chip = -1;
        return QX_OU_ERR_SYSTEM;
    }
    nand->chip = fd;
    nand->eraseSize = mi.erasesize;
    nand->pageSize = mi.writesize;
    nand->chipSize = mi.size;
    return QX_OK;
}

// The ioctl returns a positive value for a bad block and zero for a good one, so any positive
// result is folded to 1. BAD may be null, in which case only the status is reported.
QX_Status NAND_CheckBadBlock(int fd, uint64_t offset, uint8_t* bad) {
    int64_t at = static_cast<int64_t>(offset);
    int r = board::ioctl(fd, MEMGETBADBLOCK, &at);
    if (r < 0) {
        perror("NAND_CheckBadBlock");
        return QX_OU_ERR_NAND;
    }
    if (bad) *bad = r > 0 ? 1 : 0;
    return QX_OK;
}

QX_Status NAND_MarkBad(int fd, uint32_t offset, uint32_t eraseSize) {
    if (eraseSize == 0) return QX_OU_ERR_NAND;
    // Rounds down to the block start: offset 0x21000 with an erase size of 0x20000 marks the block
    // at 0x20000.
    int64_t at = offset - offset % eraseSize;
    if (board::ioctl(fd, MEMSETBADBLOCK, &at) != 0) {
        perror("NAND_MarkBad");
        return QX_OU_ERR_NAND;
    }
    return QX_OK;
}

// FIRST and COUNT are block indexes. Each offset is the index times the erase size, worked in 64
// bits so it can be checked against the 32-bit start field of erase_info_user; first 2, count 3
// and erase size 0x20000 give 0x40000, 0x60000 and 0x80000. A bad block is skipped and still uses
// up one index.
QX_Status NAND_Erase(int fd, uint32_t first, uint32_t count) {
    mtd_info_user mi{};
    if (board::ioctl(fd, MEMGETINFO, &mi) != 0 || mi.erasesize == 0) {
        OU_Log(QX_OU_LOG_ERROR, "ioctl error\n");
        return QX_OU_ERR_NAND;
    }
    QX_Status result = QX_OK;
    for (uint64_t b = first; b < static_cast<uint64_t>(first) + count; ++b) {
        uint64_t at = b * mi.erasesize;
        uint8_t bad = 0;
        // An offset beyond 32 bits or a failed bad-block query ends the whole run at once, unlike
        // an erase failure below.
        if (at > UINT32_MAX || NAND_CheckBadBlock(fd, at, &bad) != QX_OK) {
            OU_Log(QX_OU_LOG_ERROR, "can not check the bad block information\n");
            return QX_OU_ERR_NAND;
        }
        if (bad) {
            OU_Log(QX_OU_LOG_INFO, "NAND_Erase: bad block at 0x%" PRIx64 " Skip\n", at);
            continue;
        }
        erase_info_user e{static_cast<uint32_t>(at), mi.erasesize};
        if (board::ioctl(fd, MEMERASE, &e) != 0) {
            bool wornOut = errno == EIO;
            OU_Log(QX_OU_LOG_ERROR, "MTD erase failure, block bacame bad at 0x%x \n", static_cast<unsigned>(b));
            // A block that fails to erase is worn out: mark it so that nobody
            // writes there again, and erase the rest of the run all the same.
            if (wornOut) NAND_MarkBad(fd, static_cast<uint32_t>(at), mi.erasesize);
            // The loop goes on after a failed erase, so the result only records that at least one
            // block failed.
            result = QX_OU_ERR_NAND;
        }
    }
    return result;
}

// Writes at the descriptor's current position, then reads the bytes back and compares. Only the
// block holding the starting position is checked for a bad mark, and a bad one gives
// QX_OU_NAND_BAD_BLOCK rather than QX_OU_ERR_NAND.
QX_Status NAND_Write(int fd, const void* data, uint32_t length) {
    mtd_info_user mi{};
    if (board::ioctl(fd, MEMGETINFO, &mi) != 0 || mi.writesize == 0) {
        perror("NAND_Write");
        return QX_OU_ERR_NAND;
    }
    const uint32_t page = mi.writesize;
    off_t pos = board::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return QX_OU_ERR_NAND;
    const uint64_t p = static_cast<uint64_t>(pos);

    uint8_t bad = 0;
    if (NAND_CheckBadBlock(fd, p, &bad) != QX_OK) {
        OU_Log(QX_OU_LOG_PROGRESS, "can not check the bad block information\n");
        return QX_OU_ERR_NAND;
    }
    if (bad) {
        OU_Log(QX_OU_LOG_PROGRESS, "bad block at 0x%" PRIx64 " , can not write\n", p);
        return QX_OU_NAND_BAD_BLOCK;
    }
    OU_Log(QX_OU_LOG_DEBUG, "good block at 0x%" PRIx64 " , can write\n", p);

    // Each write is checked against its own request: the whole pages, then
    // the last part page padded to a full page.
    const auto* bytes = static_cast<const uint8_t*>(data);
    // With a page size of 2048 and a length of 5000, whole is 4096 and rest is 904: the 4096 bytes
    // go out in one write and the 904 in a padded page of their own.
    const uint32_t whole = length - length % page;
    const uint32_t rest = length % page;
    auto write_pages = [&](const uint8_t* buf, uint32_t n, int shortLine) -> QX_Status {
        ssize_t w = board::write(fd, buf, n);
        if (w < 0) {
            perror("NAND_Write");
            OU_Log(QX_OU_LOG_ERROR, "%s line %d: error, off=%u\n", "NAND_Write", 160, static_cast<unsigned>(p));
            return QX_OU_ERR_NAND;
        }
        if (static_cast<uint32_t>(w) != n) {
            // The tag given by the whole-length call selects the message with both byte counts;
            // the other calls log a partial-write message.
            if (shortLine == 166)
                OU_Log(QX_OU_LOG_ERROR, "%s line %d: write %d bytes to file , not %d ", "NAND_Write", 166,
                       static_cast<int>(w), static_cast<int>(n));
            else
                OU_Log(QX_OU_LOG_ERROR, "%s line %d: No page aligned data partial written\n", "NAND_Write", shortLine);
            return QX_OU_ERR_NAND;
        }
        return QX_OK;
    };
    if (rest == 0) {
        if (QX_Status r = write_pages(bytes, length, 166)) return r;
    } else {
        if (whole)
            if (QX_Status r = write_pages(bytes, whole, 137)) return r;
        std::unique_ptr<uint8_t[]> last(new (std::nothrow) uint8_t[page]);
        if (!last) {
            OU_Log(QX_OU_LOG_ERROR, "%s line %d: malloc error\n", "NAND_Write", 142);
            return QX_ERR_NO_MEMORY;
        }
        // The pad is 0xff, the value of erased flash, so the page beyond the data matches an
        // unwritten one.
        std::memset(last.get(), 0xff, page);
        std::memcpy(last.get(), bytes + whole, rest);
        if (QX_Status r = write_pages(last.get(), page, 152)) return r;
    }

    // Read-back of what was asked for.
    off_t after = board::lseek(fd, 0, SEEK_CUR);
    std::unique_ptr<uint8_t[]> check(new (std::nothrow) uint8_t[length ? length : 1]);
    if (!check) {
        OU_Log(QX_OU_LOG_ERROR, "funtions My_Write : PlovanMalloc error\n");
        return QX_ERR_NO_MEMORY;
    }
    if (after < 0 || board::lseek(fd, pos, SEEK_SET) != pos) return QX_OU_ERR_NAND;
    ssize_t got = ou_read_full(fd, check.get(), length);
    if (got != static_cast<ssize_t>(length)) {
        OU_Log(QX_OU_LOG_ERROR, "read %d bytes\n", static_cast<int>(got));
        return QX_OU_ERR_NAND;
    }
    // When memcmp finds the buffers equal the index starts at LENGTH and the loop is skipped;
    // otherwise it walks from zero to report the first differing byte.
    for (uint32_t i = std::memcmp(check.get(), bytes, length) == 0 ? length : 0; i < length; ++i) {
        if (check[i] != bytes[i]) {
            OU_Log(QX_OU_LOG_ERROR, "verify error at position %d, data is 0x%X, should be 0x%X\n",
                   static_cast<int>(i), check[i], bytes[i]);
            return QX_OU_ERR_NAND;
        }
    }
    // Only a passed verify moves the position past the written pages; the failure returns above
    // leave it where the read-back ended.
    board::lseek(fd, after, SEEK_SET);
    OU_Log(QX_OU_LOG_DEBUG, "Verify OK\n");
    return QX_OK;
}
