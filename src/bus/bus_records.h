// The records the bus drivers take by address. Fields are written byte by
// byte, little-endian, in the driver's order; buffer addresses are words of
// the pointer width (4 bytes on the board), so the encoders take that width.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qx::bus {

inline constexpr unsigned long kTwsiTransferRequest = 0x1619;
inline constexpr unsigned long kSpiSetConfigRequest = 0x1111;
inline constexpr unsigned long kSpiGetConfigRequest = 0x1004;
inline constexpr unsigned long kSpiTransferRequest = 0x426;

// Sizes at a pointer width: 28 and 24 bytes on the board, 36 and 32 on a
// 64-bit host.
constexpr size_t twsi_record_size(size_t ptrWidth) {
    return 5 * 4 + 2 * ptrWidth;
}
constexpr size_t spi_transfer_record_size(size_t ptrWidth) {
    return 4 * 4 + 2 * ptrWidth;
}
inline constexpr size_t kSpiConfigRecordSize = 24;
inline constexpr size_t kMaxRecordSize = twsi_record_size(8);
static_assert(twsi_record_size(4) == 28 && spi_transfer_record_size(4) == 24);
static_assert(twsi_record_size(8) == 36 && spi_transfer_record_size(8) == 32);
static_assert(spi_transfer_record_size(8) <= kMaxRecordSize);

struct TwsiTransfer {
    uint32_t bus;
    uint32_t slave;
    uint32_t flag;
    uint32_t readLength;
    uintptr_t readAddress;
    uint32_t writeLength;
    uintptr_t writeAddress;
};

struct SpiTransfer {
    uint32_t bus;
    uint32_t chipSelect;
    uint32_t readCount;
    uintptr_t readAddress;
    uint32_t writeCount;
    uintptr_t writeAddress;
};

struct SpiConfig {
    uint32_t bus;
    uint32_t word1;  // 0 at open; the driver's
    uint32_t word2;  // 1 at open; the driver's
    uint32_t mode;
    uint32_t clock;  // kHz
    uint32_t width;
};

// Write the record into out (room for the size above) and answer its size;
// ptrWidth is 4 or 8 (0 for any other width).
size_t encode_twsi_transfer(const TwsiTransfer& t, size_t ptrWidth, uint8_t* out);
size_t encode_spi_transfer(const SpiTransfer& t, size_t ptrWidth, uint8_t* out);
void encode_spi_config(const SpiConfig& c, uint8_t out[kSpiConfigRecordSize]);
SpiConfig decode_spi_config(const uint8_t in[kSpiConfigRecordSize]);

}  // namespace qx::bus
