/*
 * Sends one 16-bit frame holding the register shifted left by 9 and ORed with the value, split
 * most significant first into words of the master's width.
 */
#include "bus/modes/spi_dev_modes.h"
#include "bus/spi_internal.h"

int32_t SPI_Mode0_Write16(int32_t master, int32_t cs, uint32_t reg, uint16_t value) {
    const qx::spi::MasterRow* m = qx::spi::master_row(master);
    if (!m || m->width < 1 || m->width > 16) return -1;
    const int32_t width = m->width;
    uint32_t frame = (reg << 9) | value;
    // Rounds up: width 8 gives 2 words, width 5 gives 4.
    const int32_t n = (16 + width - 1) / width;
    uint32_t words[16];
    for (int32_t i = n - 1; i >= 0; --i) {
        words[i] = frame & ((1u << width) - 1);
        frame >>= width;
    }
    return SPI_Transfer(master, cs, words, n, nullptr, 0) == 1 ? 1 : -8;
}
