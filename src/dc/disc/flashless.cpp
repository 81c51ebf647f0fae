/*
 * Writes the optical drive's data records into the NAND partition whose /proc/mtd line names
 * "flashless_data". flashless_nand_init finds the partition number, opens /dev/mtdN and stores its
 * geometry in g_part, and flashless_write_var and flashless_write_image return -1 until that has
 * happened; flashless_nand_exit closes the partition again. Each writer frames the data with
 * flashless_frame into a zeroed buffer sized to whole erase blocks. It then hands blocks to
 * put_block, which erases and rewrites each one, after query_bad has passed over blocks the driver
 * reports bad or could not check.
 */
#include "dc/disc/flashless.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "board/board.h"
#include "osal/byte_order.h"

// Stops the build unless the kernel header's ioctl request codes and the size of mtd_info_user
// match the values this code expects.
static_assert(MEMGETINFO == 0x80204d01u && sizeof(struct mtd_info_user) == 32);
static_assert(MEMGETBADBLOCK == 0x40084d0bu && MEMSETBADBLOCK == 0x40084d0cu && MEMERASE == 0x40084d02u);

namespace {

// Caps how much of /proc/mtd is read. The check runs before each 4096-byte read, so the text can
// exceed the cap by up to 4095 bytes.
constexpr size_t kProcMtdLimit = 64 * 1024;
// flashless_mtd_number examines each line in pieces of at most this many characters, so a name
// split across two pieces is not matched.
constexpr size_t kLinePiece = 159;
// A variable record must be shorter than this, 16384 bytes.
constexpr int kVarLimit = 0x4000;
constexpr uint32_t kVarBlocks = 16;
// Both the number of image chunks and the first image block: chunk i lands in block 16 + i, after
// the 16 variable blocks.
constexpr uint32_t kImageBlocks = 16;

// Geometry of the open partition as MEMGETINFO reports it, plus its descriptor; open tells whether
// fd is valid.
struct Partition {
    uint32_t eraseSize = 0;
    uint32_t size = 0;
    uint32_t writeSize = 0;
    uint32_t oobSize = 0;
    int fd = 0;  // 0: closed
    bool open = false;
};
Partition g_part;

bool read_proc_mtd(std::string* out) {
    int fd = board::open("/proc/mtd", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    // Reads until end of file, a read error or the size cap. A failed read after some data still
    // returns true with the partial text.
    while (out->size() < kProcMtdLimit) {
        ssize_t n = board::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    board::close(fd);
    return true;
}

// Answer of the bad-block query: 1 bad, 0 good, -1 error (the block is passed
// over without a mark: a transient error must not retire a good block).
int query_bad(uint64_t offset, uint32_t block) {
    // MEMGETBADBLOCK takes the block's byte offset by pointer. Any result other than 0 or 1 is
    // logged and collapses to -1.
    loff_t at = static_cast<loff_t>(offset);
    int r = board::ioctl(g_part.fd, MEMGETBADBLOCK, &at);
    if (r != 0) {
        if (r < 0) std::perror("ioctl");
        std::printf("Flashless: bad block %d ioctl %d\n", static_cast<int>(block), r);
    }
    return r == 1 ? 1 : r == 0 ? 0 : -1;
}

void tag_bad(uint64_t offset, uint32_t block) {
    loff_t at = static_cast<loff_t>(offset);
    // The ioctl's result is ignored, so a mark that failed shows only in the log line.
    board::ioctl(g_part.fd, MEMSETBADBLOCK, &at);
    std::printf("Tag it as bad block %d\n", static_cast<int>(block));
}

// Erases and writes one block. 1 written, 0 failed (tagged), -1 seek failure.
int put_block(uint32_t block, const uint8_t* data) {
    // Block N starts at N * eraseSize, e.g. block 3 of 0x20000-byte blocks at 0x60000. A failed
    // erase or short write tags the block, but a failed seek does not; callers stop on -1.
    const uint64_t offset = static_cast<uint64_t>(block) * g_part.eraseSize;
    erase_info_user ei{};
    ei.start = static_cast<uint32_t>(offset);
    ei.length = g_part.eraseSize;
    int r = board::ioctl(g_part.fd, MEMERASE, &ei);
    if (r != 0) {
        std::perror("ioctl");
        std::printf("Flashless: erase block %d(off=0x%08x) ioctl fails %d\n", static_cast<int>(block),
                    static_cast<unsigned>(offset), r);
        tag_bad(offset, block);
        return 0;
    }
    if (board::lseek(g_part.fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
        std::printf("Flashless: fails to lseek to 0x%08x, exit\n", static_cast<unsigned>(offset));
        return -1;
    }
    // Exactly one erase block is written from DATA, so DATA must hold eraseSize bytes.
    ssize_t n = board::write(g_part.fd, data, g_part.eraseSize);
    if (n == static_cast<ssize_t>(g_part.eraseSize)) {
        std::printf("Flashless: write succeeds block %d(written %d)\n", static_cast<int>(block), static_cast<int>(n));
        return 1;
    }
    std::perror("write");
    std::printf("Flashless: write block %d fails(written %d, expected %d)\n", static_cast<int>(block),
                static_cast<int>(n), static_cast<int>(g_part.eraseSize));
    tag_bad(offset, block);
    return 0;
}

}  // namespace

// Example: the line "mtd3: 00100000 00020000 \"flashless_data\"" yields 3. A matching line without
// "mtd" ends the search with -1 and no later line is tried. "mtd" followed by no digit yields 0,
// and a tenth digit yields -1.
int flashless_mtd_number(const char* text, size_t length) {
    if (!text) return -1;
    std::string_view s(text, length);
    while (!s.empty()) {
        size_t end = s.find('\n');
        // The piece ends at the newline, at 159 characters or at the end of the text, whichever
        // comes first.
        size_t take = std::min({end == std::string_view::npos ? s.size() : end, kLinePiece, s.size()});
        std::string_view line = s.substr(0, take);
        s = s.substr(take);
        // The newline is dropped only when the piece stopped at it. A piece cut at 159 characters
        // leaves the rest of the same line as the next piece.
        if (!s.empty() && s[0] == '\n') s = s.substr(1);
        if (line.find("flashless_data") == std::string_view::npos) continue;
        size_t at = line.find("mtd");
        if (at == std::string_view::npos) return -1;
        long n = 0;
        size_t digits = 0;
        for (size_t i = at + 3; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
            if (digits == 9) return -1;
            n = n * 10 + (line[i] - '0');
        }
        return static_cast<int>(n);
    }
    return -1;
}

int flashless_find_mtd(void) {
    std::string text;
    if (!read_proc_mtd(&text)) return -1;
    return flashless_mtd_number(text.data(), text.size());
}

bool flashless_frame(uint32_t type, const void* data, uint32_t length, uint32_t eraseSize, uint8_t* out,
                     size_t outSize) {
    // The record fits only when its length plus the 40 bytes of header and trailer fits OUT. The
    // sum is taken in 64 bits, so a length near 2^32 cannot wrap.
    if (static_cast<uint64_t>(length) + FLASHLESS_FRAME_SIZE > outSize) return false;
    // Zeroing first leaves header bytes 20..31 and everything after the trailer zero. Example:
    // length 100 puts the data at 32..131 and the trailer magic at 132 and 136, 140 bytes in all.
    std::memset(out, 0, outSize);
    qx::put_le32(out, FLASHLESS_MAGIC);
    qx::put_le32(out + 4, FLASHLESS_MAGIC);
    qx::put_le32(out + 8, type);
    qx::put_le32(out + 12, length);
    qx::put_le32(out + 16, eraseSize);
    if (length) std::memcpy(out + FLASHLESS_HEADER_SIZE, data, length);
    qx::put_le32(out + FLASHLESS_HEADER_SIZE + length, FLASHLESS_MAGIC);
    qx::put_le32(out + FLASHLESS_HEADER_SIZE + length + 4, FLASHLESS_MAGIC);
    return true;
}

int flashless_nand_init(void) {
    char path[33];
    std::snprintf(path, sizeof path, "/dev/mtd%d", flashless_find_mtd());
    std::printf("Flashless: NAND device %s\n", path);
    int fd = board::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("flashless_nand_init: can not open %s\n", path);
        return -1;
    }
    // On a failed open or MEMGETINFO, g_part stays as it was.
    mtd_info_user mi{};
    if (board::ioctl(fd, MEMGETINFO, &mi) != 0) {
        std::printf("flashless_nand_init: ioctl error");
        std::printf("\n");
        board::close(fd);
        return -1;
    }
    g_part.eraseSize = mi.erasesize;
    g_part.size = mi.size;
    g_part.writeSize = mi.writesize;
    g_part.oobSize = mi.oobsize;
    g_part.fd = fd;
    g_part.open = true;
    std::printf("Flashless info: block size 0x%08x, size 0x%08x, fd %d\n", mi.erasesize, mi.size, fd);
    return 0;
}

int flashless_nand_exit(void) {
    if (g_part.open) board::close(g_part.fd);
    // Resets every field, so the writers refuse until the next init. Calling it while closed only
    // does the reset.
    g_part = Partition{};
    return 0;
}

int flashless_write_var(const void* data, int length) {
    // Requires a successful flashless_nand_init. Length 0 with a null pointer frames an empty
    // record.
    if (!g_part.open || length < 0 || length >= kVarLimit || (length && !data) || g_part.eraseSize == 0) return -1;
    // A record that does not fit one erase block is refused, never written past the buffer.
    if (static_cast<uint64_t>(length) + FLASHLESS_FRAME_SIZE > g_part.eraseSize) return -1;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[g_part.eraseSize]);
    if (!buf) return -1;
    // Its result is not checked, because the test just above guarantees that the record fits one
    // block.
    flashless_frame(FLASHLESS_TYPE_VAR, data, static_cast<uint32_t>(length), g_part.eraseSize, buf.get(),
                    g_part.eraseSize);
    std::printf("Flashless: Variable data length %d\n", length + FLASHLESS_FRAME_SIZE);
    std::printf("Flashless: Flashless block starts 0x%08x\n", 0u);
    // A failed seek to the partition start returns before any block is touched.
    if (board::lseek(g_part.fd, 0, SEEK_SET) != 0) {
        std::printf("flashless_write_var: lseek error at 0x%08x\n", 0u);
        return -1;
    }
    int written = 0;
    // The same framed block goes into the good blocks of 0..15 in order until two copies succeed.
    // A block reported bad is tagged again and skipped, a block whose check failed is skipped
    // untouched, and a block past the partition end ends the loop. Example: block 0 bad and block
    // 1 failing its write leave copies in blocks 2 and 3.
    for (uint32_t i = 0; i < kVarBlocks; ++i) {
        const uint64_t offset = static_cast<uint64_t>(i) * g_part.eraseSize;
        if (offset + g_part.eraseSize > g_part.size) break;
        int bad = query_bad(offset, i);
        if (bad == 1) tag_bad(offset, i);
        if (bad != 0) continue;
        int r = put_block(i, buf.get());
        // A seek failure stops all further writes; copies already written still count.
        if (r < 0) break;
        if (r == 1 && ++written == 2) break;
    }
    return written > 0 ? 0 : -1;
}

int flashless_write_image(const void* data, int length) {
    if (!g_part.open || length < 0 || (length && !data) || g_part.eraseSize == 0) return -1;
    // The image area is 16 erase blocks, e.g. 2 MiB with 0x20000-byte blocks.
    const uint64_t total = static_cast<uint64_t>(kImageBlocks) * g_part.eraseSize;
    // The record must leave at least 1024 bytes of the area unused. With 0x20000-byte blocks the
    // length must stay below 0x1FFC00, which also guarantees that the 40-byte frame fits.
    if (static_cast<uint64_t>(length) >= total - 1024) {
        std::printf("Flashless: image oversize %d\n", length);
        return -1;
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[total]);
    if (!buf) return -1;
    flashless_frame(FLASHLESS_TYPE_IMAGE, data, static_cast<uint32_t>(length), g_part.eraseSize, buf.get(), total);
    std::printf("Flashless: Image data length %d\n", length + FLASHLESS_FRAME_SIZE);
    const uint64_t start = static_cast<uint64_t>(kImageBlocks) * g_part.eraseSize;
    std::printf("Flashless: Image block starts 0x%08x\n", static_cast<unsigned>(start));
    if (board::lseek(g_part.fd, static_cast<off_t>(start), SEEK_SET) != static_cast<off_t>(start)) {
        std::printf("flashless_write_image: lseek error at 0x%08x\n", static_cast<unsigned>(start));
        return -1;
    }
    // Chunks that hold record bytes must all be written.
    const uint64_t used = (static_cast<uint64_t>(length) + FLASHLESS_FRAME_SIZE + g_part.eraseSize - 1) / g_part.eraseSize;
    // used is the chunk count rounded up. Example: length 300000 with 131072-byte blocks needs
    // 300040 bytes, so 3 chunks.
    bool complete = true;
    // Every chunk is attempted, including all-zero ones past the record, but only failures among
    // the first used chunks make the result -1. A chunk past the partition end, on a bad block or
    // on an unchecked block counts as a failure.
    for (uint32_t i = 0; i < kImageBlocks; ++i) {
        const uint32_t block = kImageBlocks + i;
        const uint64_t offset = static_cast<uint64_t>(block) * g_part.eraseSize;
        int r = 0;
        if (offset + g_part.eraseSize <= g_part.size) {
            int bad = query_bad(offset, block);
            if (bad == 1) tag_bad(offset, block);
            if (bad == 0) r = put_block(block, buf.get() + static_cast<size_t>(i) * g_part.eraseSize);
        }
        if (r != 1 && i < used) complete = false;
        // A seek failure ends the loop, and later chunks stay unwritten.
        if (r < 0) break;
    }
    return complete ? 0 : -1;
}
