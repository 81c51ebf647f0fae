// Drive data block on NAND: the optical drive keeps its variable data (and a
// drive image) as framed records in the MTD partition "flashless_data".
// Record, little-endian, at the start of an erase block: magic 0xd2ada3f1
// twice, type (1 image, 2 variable data), data length, erase size, 12 zero
// bytes, the data, magic twice; the rest of the block(s) zero. The variable
// record goes into the first two good blocks of 0..15, the image record's
// chunk i into block 16 + i.
#pragma once

#include <cstddef>
#include <cstdint>

#define FLASHLESS_MAGIC 0xd2ada3f1u
#define FLASHLESS_TYPE_IMAGE 1u
#define FLASHLESS_TYPE_VAR 2u
#define FLASHLESS_HEADER_SIZE 32
#define FLASHLESS_FRAME_SIZE 40  // header and trailer

int flashless_find_mtd(void);
int flashless_nand_init(void);
int flashless_nand_exit(void);
// 0 when at least one copy was written, -1 otherwise (also for a record that
// does not fit one erase block, or 16384 bytes and more).
int flashless_write_var(const void* data, int length);
// 0 when every chunk holding record bytes was written, else -1.
int flashless_write_image(const void* data, int length);

// N of the first "/proc/mtd" line (lines read as 159-character pieces) that
// holds "flashless_data": the number after its first "mtd"; -1 when none.
int flashless_mtd_number(const char* text, size_t length);
// Frames DATA as a record of TYPE into OUT (OUT_SIZE bytes, zeroed first);
// false when it does not fit.
bool flashless_frame(uint32_t type, const void* data, uint32_t length, uint32_t eraseSize, uint8_t* out,
                     size_t outSize);
