// Bit-bang primitives of an I2C bus driven through its line operations. The
// delays are empty: the line operations alone set the pace.
#include <algorithm>

#include "bus/i2c_internal.h"

namespace {

using qx::i2c::BusRow;

// Hands on the bus row only when its operations are of the bit-bang kind. Each entry point below
// answers -1 when this yields null, so an unknown bus id, or a bus of another kind, never reaches
// the line operations.
const BusRow* bitbang_bus(int32_t busId) {
    const BusRow* b = qx::i2c::bus_row(busId);
    return b && b->ops.kind == I2C_BUS_BITBANG ? b : nullptr;
}

// The low half of a clock before its rising edge.
int32_t lead(const BusRow& b) {
    // Waits the clock's low time less the data hold already spent after the last falling edge, but
    // never less than the data setup time. For example, clockLow 5, dataHold 1 and dataSetup 2
    // give max(4, 2) = 4.
    return std::max(b.timing.clockLow - b.timing.dataHold, b.timing.dataSetup);
}

// One clock pulse; answers the data line sampled while the clock is high.
int32_t clock_pulse(const BusRow& b, bool sample) {
    I2C_BB_Delay(lead(b));
    b.ops.scl_high();
    // The data line is read between the rising and falling clock edges. With sample false, the
    // answer is always 0.
    int32_t level = sample ? b.ops.sda_get() : 0;
    I2C_BB_Delay(b.timing.clockHigh);
    b.ops.scl_low();
    I2C_BB_Delay(b.timing.dataHold);
    return level;
}

}  // namespace

void I2C_BB_Delay(int32_t) {}

int32_t I2C_BB_Start(int32_t busId) {
    const BusRow* b = bitbang_bus(busId);
    if (!b) return -1;
    // When the clock is low, data is raised first and then the clock. The falling data edge below
    // then happens while the clock is high, which forms a start condition, including a repeated
    // start.
    if (b->ops.scl_get() == 0) {
        if (b->ops.sda_get() == 0) b->ops.sda_high();
        I2C_BB_Delay(lead(*b));
        b->ops.scl_high();
    }
    I2C_BB_Delay(b->timing.startSetup);
    b->ops.sda_low();
    I2C_BB_Delay(b->timing.startHold);
    b->ops.scl_low();
    return 1;
}

int32_t I2C_BB_Stop(int32_t busId) {
    const BusRow* b = bitbang_bus(busId);
    if (!b) return -1;
    // Data must be low before the clock rises, so that its later rise while the clock is high
    // forms the stop condition.
    if (b->ops.sda_get() != 0) b->ops.sda_low();
    I2C_BB_Delay(lead(*b));
    b->ops.scl_high();
    I2C_BB_Delay(b->timing.stopSetup);
    b->ops.sda_high();
    I2C_BB_Delay(b->timing.busFree);
    return 1;
}

int32_t I2C_BB_ReadAck(int32_t busId) {
    const BusRow* b = bitbang_bus(busId);
    if (!b) return -1;
    // Releases data so that the receiver can drive the acknowledge bit. The answer is the sampled
    // level, with 0 meaning acknowledge.
    b->ops.sda_release();
    return clock_pulse(*b, true);
}

int32_t I2C_BB_WriteAck(int32_t busId, int32_t notAck) {
    const BusRow* b = bitbang_bus(busId);
    if (!b) return -1;
    if (notAck)
        b->ops.sda_high();
    else
        b->ops.sda_low();
    clock_pulse(*b, false);
    return 1;
}

int32_t I2C_BB_ReadByte(int32_t busId, uint8_t* out) {
    const BusRow* b = bitbang_bus(busId);
    if (!b || !out) return -1;
    uint8_t v = 0;
    // Bits arrive most significant first. bit runs from 0x80 down to 0x01, giving eight clock
    // pulses.
    for (unsigned bit = 0x80; bit; bit >>= 1) {
        b->ops.sda_release();
        if (clock_pulse(*b, true)) v = static_cast<uint8_t>(v | bit);
    }
    *out = v;
    return 1;
}

int32_t I2C_BB_WriteByte(int32_t busId, uint8_t byte) {
    const BusRow* b = bitbang_bus(busId);
    if (!b) return -1;
    for (unsigned bit = 0x80; bit; bit >>= 1) {
        if (byte & bit)
            b->ops.sda_high();
        else
            b->ops.sda_low();
        clock_pulse(*b, false);
    }
    return 1;
}
