// How a register number and a value become bus transfers, per access type,
// and the channel multiplexer's two operations.
#include <stdint.h>

#include <memory>
#include <new>

#include "bus/i2c_api.h"

namespace {

// The code every access operation answers when a transfer did not report success.
constexpr int32_t kFailed = -8;

// Fails the operation unless the transfer answered 1.
bool transfer(int32_t bus, uint32_t slave, int32_t flag, const uint8_t* w, int32_t wlen, uint8_t* r,
              int32_t rlen) {
    // Any answer but 1 becomes false, including the -1 and -6 that I2C_BusTransfer gives for bad
    // arguments or a bit-banged bus, so callers report kFailed for those too.
    return I2C_BusTransfer(bus, slave, flag, w, wlen, r, rlen) == 1;
}

// Flag goes straight to I2C_BusTransfer, which accepts only 0 and 1. The register is cut to its
// low byte, so reg 0x1A5 sends 0xA5.
template <int Flag>
int32_t sub8_read8(int32_t bus, uint32_t slave, uint32_t reg, uint8_t* out) {
    uint8_t w = static_cast<uint8_t>(reg);
    return transfer(bus, slave, Flag, &w, 1, out, 1) ? 1 : kFailed;
}

template <int Flag>
int32_t sub8_read_block(int32_t bus, uint32_t slave, uint32_t reg, uint8_t* buf, int32_t len) {
    uint8_t w = static_cast<uint8_t>(reg);
    return transfer(bus, slave, Flag, &w, 1, buf, len) ? 1 : kFailed;
}

template <int Flag>
int32_t sub8_write8(int32_t bus, uint32_t slave, uint32_t reg, uint8_t value) {
    uint8_t w[2] = {static_cast<uint8_t>(reg), value};
    return transfer(bus, slave, Flag, w, 2, nullptr, 0) ? 1 : kFailed;
}

// The register bytes, then the data, in one buffer of len + head bytes. A
// length whose sum would not fit a transfer is refused.
int32_t write_with_head(int32_t bus, uint32_t slave, int32_t flag, const uint8_t* head, size_t headLen,
                        const uint8_t* data, int32_t len) {
    // Refuses empty data and any total above INT32_MAX, because the transfer length is an int32_t.
    // The sum is taken in 64 bits so it cannot wrap: with a 2-byte head, len INT32_MAX - 2 passes
    // and INT32_MAX - 1 is refused.
    if (len < 1 || static_cast<uint64_t>(len) + headLen > static_cast<uint64_t>(INT32_MAX)) return -1;
    size_t total = static_cast<size_t>(len) + headLen;
    // Head and data must go out contiguously in one transfer, so they are copied into one buffer.
    // The nothrow form turns a failed allocation into -3, and unique_ptr frees the buffer on every
    // return.
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[total]);
    if (!buf) return -3;
    for (size_t i = 0; i < headLen; ++i) buf[i] = head[i];
    for (size_t i = 0; i < static_cast<size_t>(len); ++i) buf[headLen + i] = data[i];
    return transfer(bus, slave, flag, buf.get(), static_cast<int32_t>(total), nullptr, 0) ? 1 : kFailed;
}

template <int Flag>
int32_t sub8_write_block(int32_t bus, uint32_t slave, uint32_t reg, const uint8_t* buf, int32_t len) {
    uint8_t head = static_cast<uint8_t>(reg);
    return write_with_head(bus, slave, Flag, &head, 1, buf, len);
}

template <int Flag>
int32_t sub16_read8(int32_t bus, uint32_t slave, uint32_t reg, uint8_t* out) {
    // Big-endian sub-address: reg 0x1234 sends 0x12 then 0x34, and bits above 16 are dropped.
    uint8_t w[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
    return transfer(bus, slave, Flag, w, 2, out, 1) ? 1 : kFailed;
}

template <int Flag>
int32_t sub16_read_block(int32_t bus, uint32_t slave, uint32_t reg, uint8_t* buf, int32_t len) {
    uint8_t w[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
    return transfer(bus, slave, Flag, w, 2, buf, len) ? 1 : kFailed;
}

template <int Flag>
int32_t sub16_write8(int32_t bus, uint32_t slave, uint32_t reg, uint8_t value) {
    uint8_t w[3] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), value};
    return transfer(bus, slave, Flag, w, 3, nullptr, 0) ? 1 : kFailed;
}

template <int Flag>
int32_t sub16_write_block(int32_t bus, uint32_t slave, uint32_t reg, const uint8_t* buf, int32_t len) {
    uint8_t head[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
    return write_with_head(bus, slave, Flag, head, 2, buf, len);
}

// Indirect register window: registers 0-3 take the address, 4-7 the value,
// 8 the command (0 read, 1 write), 9 the byte the next read answers.
bool window_put(int32_t bus, uint32_t slave, uint8_t reg, uint8_t value) {
    uint8_t w[2] = {reg, value};
    // Window writes use flag 1 whatever flag the access row was built with.
    return transfer(bus, slave, 1, w, 2, nullptr, 0);
}

int32_t indirect_read(int32_t bus, uint32_t slave, uint32_t address, uint32_t* out) {
    // The address goes out least significant byte first into registers 0..3, so 0x11223344 writes
    // 0x44, 0x33, 0x22, 0x11.
    for (uint8_t i = 0; i < 4; ++i)
        if (!window_put(bus, slave, i, static_cast<uint8_t>(address >> (8 * i)))) return kFailed;
    // Command 0 starts the read, so it must follow the four address writes.
    if (!window_put(bus, slave, 8, 0)) return kFailed;
    *out = 0;
    // Each byte is fetched by selecting its index through register 9 and then doing a read with no
    // write phase, and placed little-endian into *out. A failed step returns at once and leaves
    // *out partly filled.
    for (uint8_t i = 0; i < 4; ++i) {
        uint8_t b = 0;
        if (!window_put(bus, slave, 9, i)) return kFailed;
        if (!transfer(bus, slave, 1, nullptr, 0, &b, 1)) return kFailed;
        *out |= static_cast<uint32_t>(b) << (8 * i);
    }
    return 1;
}

int32_t indirect_write(int32_t bus, uint32_t slave, uint32_t address, uint32_t value) {
    for (uint8_t i = 0; i < 4; ++i)
        if (!window_put(bus, slave, i, static_cast<uint8_t>(address >> (8 * i)))) return kFailed;
    // Value bytes go to registers 4..7, least significant first, before command 1 commits the
    // write.
    for (uint8_t i = 0; i < 4; ++i)
        if (!window_put(bus, slave, static_cast<uint8_t>(4 + i), static_cast<uint8_t>(value >> (8 * i))))
            return kFailed;
    return window_put(bus, slave, 8, 1) ? 1 : kFailed;
}

// Fills the not-supported row so that read8 and readBlock find an operation. The -6 from
// I2C_NotSupported is not used; the caller sees kFailed.
int32_t unsupported_read8(int32_t, uint32_t, uint32_t, uint8_t*) {
    I2C_NotSupported();
    return kFailed;
}

int32_t unsupported_read_block(int32_t, uint32_t, uint32_t, uint8_t*, int32_t) {
    I2C_NotSupported();
    return kFailed;
}

}  // namespace

// Indexed by a device's accessType 0..5. A null slot makes access() answer -6 before the bus is
// touched. Row 0 instantiates its templates with flag 1 and rows 2 to 4 with flag 0. Only rows 0,
// 2 and 4 have block writes.
const I2C_AccessOps I2C_AccessTable[6] = {
    // 0: 8-bit sub-address block read, 16-bit sub-address block write
    {nullptr, nullptr, nullptr, sub8_read_block<1>, nullptr, nullptr, nullptr, sub16_write_block<1>},
    // 1: indirect register window
    {nullptr, nullptr, indirect_read, nullptr, nullptr, nullptr, indirect_write, nullptr},
    // 2: 8-bit sub-address
    {sub8_read8<0>, nullptr, nullptr, sub8_read_block<0>, sub8_write8<0>, nullptr, nullptr,
     sub8_write_block<0>},
    // 3: 8-bit sub-address, single registers
    {sub8_read8<0>, nullptr, nullptr, nullptr, sub8_write8<0>, nullptr, nullptr, nullptr},
    // 4: 16-bit sub-address
    {sub16_read8<0>, nullptr, nullptr, sub16_read_block<0>, sub16_write8<0>, nullptr, nullptr,
     sub16_write_block<0>},
    // 5: not supported
    {unsupported_read8, nullptr, nullptr, unsupported_read_block, nullptr, nullptr, nullptr, nullptr},
};

int32_t I2C_Mux_GetChannel(int32_t busId, uint32_t slave) {
    uint8_t control = 0;
    // Reads one control byte with flag 0 and no write phase.
    if (I2C_BusTransfer(busId, slave, 0, nullptr, 0, &control, 1) != 1) return kFailed;
    // Only the low four bits count, and exactly one of them must be set: 0x4 gives channel 2, 0x0
    // gives -12, 0x3 gives -13, and 0x14 still gives 2.
    switch (control & 0x0f) {
        case 0x1:
            return 0;
        case 0x2:
            return 1;
        case 0x4:
            return 2;
        case 0x8:
            return 3;
        case 0x0:
            return -12;
        default:
            return -13;
    }
}

int32_t I2C_Mux_SetChannel(int32_t busId, uint32_t slave, int32_t channel) {
    // Channel -1 writes control byte 0 and selects nothing; channel 3 writes 0x08, the bit
    // I2C_Mux_GetChannel maps back to 3.
    if (channel < -1 || channel > 3) return -1;
    uint8_t control = channel < 0 ? 0 : static_cast<uint8_t>(1u << channel);
    return I2C_BusTransfer(busId, slave, 0, &control, 1, nullptr, 0) == 1 ? 1 : kFailed;
}

// A single row, chosen in I2C_SelectMuxChannel by accessType - I2C_ACCESS_MUX, so only accessType
// 100 reaches it.
const I2C_MuxOps I2C_MuxTable[1] = {{I2C_Mux_GetChannel, I2C_Mux_SetChannel}};
