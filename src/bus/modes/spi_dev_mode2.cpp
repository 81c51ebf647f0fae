/*
 * Writes a register word followed by data bytes, one byte per word, in one SPI transfer. A block
 * uses a local array of 17 words and moves to the heap only when it needs more, answering -2 if
 * that allocation fails.
 */
#include <stddef.h>

#include <memory>
#include <new>

#include "bus/modes/spi_dev_modes.h"
#include "bus/spi_internal.h"

int32_t SPI_Mode2_Write8(int32_t master, int32_t cs, uint32_t reg, uint8_t value) {
    uint32_t w[2] = {reg, value & 0xffu};
    return SPI_Transfer(master, cs, w, 2, nullptr, 0) == 1 ? 1 : -8;
}

int32_t SPI_Mode2_WriteBlock(int32_t master, int32_t cs, uint32_t reg, const uint8_t* data, int32_t len) {
    // A length whose word array would not fit is refused like a missing one.
    if (!data || len < 1 || len > (1 << 24)) return -1;
    const int32_t count = len + 1;
    uint32_t local[17];
    std::unique_ptr<uint32_t[]> heap;
    uint32_t* w = local;
    // Sixteen data bytes plus the register word still fit the local array.
    if (count > 17) {
        heap.reset(new (std::nothrow) uint32_t[static_cast<size_t>(count)]);
        if (!heap) {
            QX_ASSERT(false);
            return -2;
        }
        w = heap.get();
    }
    w[0] = reg;
    for (int32_t i = 0; i < len; ++i) w[1 + i] = data[i];
    return SPI_Transfer(master, cs, w, count, nullptr, 0) == 1 ? 1 : -8;
}
