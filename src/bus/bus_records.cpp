/*
 * Packs the bus request records into byte buffers in the driver's field order, and unpacks the SPI
 * configuration record. Each transfer encoder moves one cursor through out. It writes 32-bit words
 * with put_word and the two buffer addresses with put_address at the caller's pointer width, and
 * answers how far the cursor moved. A width other than 4 or 8 answers 0 before anything is
 * written.
 */
#include "bus/bus_records.h"

#include "osal/byte_order.h"

namespace qx::bus {

namespace {

// An address word of the given width; higher bytes than the width hold are dropped.
uint8_t* put_address(uint8_t* p, uintptr_t v, size_t width) {
    // Widening first keeps the shift by 8*i defined up to i = 7 where uintptr_t has 32 bits; width
    // 8 then pads a 32-bit address with four zero bytes.
    uint64_t wide = v;
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(wide >> (8 * i));
    return p + width;
}

uint8_t* put_word(uint8_t* p, uint32_t v) {
    put_le32(p, v);
    return p + 4;
}

}  // namespace

size_t encode_twsi_transfer(const TwsiTransfer& t, size_t ptrWidth, uint8_t* out) {
    // With ptrWidth 4 the cursor ends 28 bytes in (five words plus two 4-byte addresses); with 8
    // it ends at 5*4 + 2*8 = 36.
    if (ptrWidth != 4 && ptrWidth != 8) return 0;
    uint8_t* p = out;
    p = put_word(p, t.bus);
    p = put_word(p, t.slave);
    p = put_word(p, t.flag);
    p = put_word(p, t.readLength);
    p = put_address(p, t.readAddress, ptrWidth);
    p = put_word(p, t.writeLength);
    p = put_address(p, t.writeAddress, ptrWidth);
    return static_cast<size_t>(p - out);
}

size_t encode_spi_transfer(const SpiTransfer& t, size_t ptrWidth, uint8_t* out) {
    if (ptrWidth != 4 && ptrWidth != 8) return 0;
    uint8_t* p = out;
    p = put_word(p, t.bus);
    p = put_word(p, t.chipSelect);
    p = put_word(p, t.readCount);
    p = put_address(p, t.readAddress, ptrWidth);
    p = put_word(p, t.writeCount);
    p = put_address(p, t.writeAddress, ptrWidth);
    return static_cast<size_t>(p - out);
}

// Six 4-byte words make the 24-byte record, bus first and width last; decode_spi_config reads the
// same offsets back.
void encode_spi_config(const SpiConfig& c, uint8_t out[kSpiConfigRecordSize]) {
    const uint32_t words[6] = {c.bus, c.word1, c.word2, c.mode, c.clock, c.width};
    for (int i = 0; i < 6; ++i) put_le32(out + 4 * i, words[i]);
}

SpiConfig decode_spi_config(const uint8_t in[kSpiConfigRecordSize]) {
    return {get_le32(in),      get_le32(in + 4),  get_le32(in + 8),
            get_le32(in + 12), get_le32(in + 16), get_le32(in + 20)};
}

}  // namespace qx::bus
