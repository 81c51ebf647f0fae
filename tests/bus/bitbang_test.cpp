// Bit-banged I2C and SPI against line models in the test: an open-drain I2C
// bus with one slave, and an SPI slave that shifts on the edges its mode says.
#include <gtest/gtest.h>

#include <vector>

#include "bus/i2c_api.h"
#include "bus/i2c_internal.h"
#include "bus/spi_api.h"
#include "bus/spi_internal.h"

namespace {

// ---------------------------------------------------------------------------
// I2C: SDA is low when the master or the slave pulls it low. The slave
// acknowledges its address, takes bytes written to it, and answers a read with
// the bytes it was given.
struct I2cLines {
    // Each side's own drive of SDA; the wired level is their AND, as on an open-drain line, and
    // all lines high is the idle bus.
    bool masterSda = true, scl = true, slaveSda = true;
    // Seven-bit address; the address bytes the tests send, 0xa0 and 0xa1, are 0x50 shifted left
    // with the read bit in bit 0.
    uint8_t address = 0x50;
    // The bytes the slave answers reads with, in order; once they run out it sends 0xff.
    std::vector<uint8_t> toSend;

    int starts = 0, stops = 0;
    std::vector<uint8_t> received;
    std::vector<int> masterAcks;

    // The slave's progress through a transfer, advanced only on SCL edges; Idle ignores the clock
    // until a START.
    enum State { Idle, Receive, AckOut, Transmit, AckIn } state = Idle;
    // bit counts the bits of the current byte already sampled or presented. addressByte marks the
    // first byte after a START, reading comes from that byte's R/W bit, and sent indexes toSend.
    int bit = 0;
    uint8_t shift = 0;
    bool addressByte = false, reading = false;
    size_t sent = 0;

    bool sda() const { return masterSda && slaveSda; }

    // Only a change of the wired level while SCL is high is a START or STOP; changes while SCL is
    // low are data. A START in any state, a repeated one included, restarts reception of an
    // address byte.
    void set_master_sda(bool level) {
        bool before = sda();
        masterSda = level;
        bool now = sda();
        if (now == before || !scl) return;
        if (!now) {  // START: falls while the clock is high
            ++starts;
            state = Receive;
            bit = 0;
            shift = 0;
            addressByte = true;
        } else {  // STOP: rises while the clock is high
            ++stops;
            state = Idle;
        }
    }

    void set_scl(bool level) {
        if (level == scl) return;
        scl = level;
        if (level)
            rising();
        else
            falling();
    }

    // Data is sampled on the rising edge; in AckIn the master's acknowledge bit is recorded, 0 for
    // ACK and 1 for NACK.
    void rising() {
        if (state == Receive) {
            shift = static_cast<uint8_t>(shift << 1 | (sda() ? 1 : 0));
            ++bit;
        } else if (state == AckIn) {
            masterAcks.push_back(sda() ? 1 : 0);
        }
    }

    // Drives the bit of the current byte selected by bit, MSB first, then counts it.
    void present_next() {
        uint8_t byte = sent < toSend.size() ? toSend[sent] : 0xff;
        slaveSda = (byte >> (7 - bit)) & 1;
        ++bit;
    }

    // The slave changes SDA only on falling edges, so its level is stable when the master reads on
    // the next rising edge.
    void falling() {
        switch (state) {
            case Receive:
                // A byte ends on the falling edge after its eighth sample, and every byte, the
                // address byte included, is recorded. An address that does not match leaves SDA
                // released, so the master reads a NACK.
                if (bit < 8) break;
                received.push_back(shift);
                if (addressByte && (shift >> 1) != address) {
                    state = Idle;
                    break;
                }
                reading = addressByte && (shift & 1);
                addressByte = false;
                slaveSda = false;  // acknowledge
                state = AckOut;
                break;
            // After the acknowledge clock SDA is released; on a read the first data bit goes on
            // the line at once, before the next rising edge.
            case AckOut:
                slaveSda = true;
                bit = 0;
                shift = 0;
                if (reading) {
                    state = Transmit;
                    present_next();
                } else {
                    state = Receive;
                }
                break;
            case Transmit:
                // All eight bits have been presented and clocked, so SDA is released for the
                // master's acknowledge.
                if (bit == 8) {
                    slaveSda = true;
                    ++sent;
                    state = AckIn;
                } else {
                    present_next();
                }
                break;
            case AckIn:
                bit = 0;
                // An ACK asks for another byte; a NACK ends the read and the slave waits idle for
                // the STOP.
                if (masterAcks.back() == 0) {
                    state = Transmit;
                    present_next();
                } else {
                    state = Idle;
                }
                break;
            case Idle:
                break;
        }
    }
};

// The line callbacks are plain functions with no context argument, so they reach the current model
// through this pointer, which SetUp sets.
I2cLines* g_i2c = nullptr;

void sda_high() {
    g_i2c->set_master_sda(true);
}
void sda_low() {
    g_i2c->set_master_sda(false);
}
void sda_release() {
    g_i2c->set_master_sda(true);
}
int32_t sda_get() {
    return g_i2c->sda() ? 1 : 0;
}
void scl_high() {
    g_i2c->set_scl(true);
}
void scl_low() {
    g_i2c->set_scl(false);
}
int32_t scl_get() {
    return g_i2c->scl ? 1 : 0;
}

class I2cBitBang : public ::testing::Test {
  protected:
    // Each test starts from an empty bus registry, with bus 1 registered as bit-banged over these
    // callbacks.
    void SetUp() override {
        qx::i2c::reset_registry();
        g_i2c = &lines_;
        ASSERT_EQ(I2C_Init(1, 1), 1);
        I2C_BusOps ops{};
        ops.kind = I2C_BUS_BITBANG;
        ops.sda_high = sda_high;
        ops.sda_low = sda_low;
        ops.sda_get = sda_get;
        ops.sda_release = sda_release;
        ops.scl_high = scl_high;
        ops.scl_low = scl_low;
        ops.scl_get = scl_get;
        ASSERT_EQ(I2C_RegisterBus(&ops, I2C_SPEED_STANDARD, nullptr), 1);
    }
    void TearDown() override {
        qx::i2c::reset_registry();
        g_i2c = nullptr;
    }
    I2cLines lines_;
};

// Writes register 0x3c to address 0x50, then a repeated START turns to reading two bytes,
// acknowledging the first and not the last.
TEST_F(I2cBitBang, WriteThenReadWithRepeatedStart) {
    lines_.toSend = {0x5a, 0xc3};
    ASSERT_EQ(I2C_BB_Start(1), 1);
    ASSERT_EQ(I2C_BB_WriteByte(1, 0xa0), 1);
    EXPECT_EQ(I2C_BB_ReadAck(1), 0);
    ASSERT_EQ(I2C_BB_WriteByte(1, 0x3c), 1);
    EXPECT_EQ(I2C_BB_ReadAck(1), 0);
    ASSERT_EQ(I2C_BB_Start(1), 1);
    ASSERT_EQ(I2C_BB_WriteByte(1, 0xa1), 1);
    EXPECT_EQ(I2C_BB_ReadAck(1), 0);
    uint8_t a = 0, b = 0;
    ASSERT_EQ(I2C_BB_ReadByte(1, &a), 1);
    ASSERT_EQ(I2C_BB_WriteAck(1, 0), 1);
    ASSERT_EQ(I2C_BB_ReadByte(1, &b), 1);
    ASSERT_EQ(I2C_BB_WriteAck(1, 1), 1);
    ASSERT_EQ(I2C_BB_Stop(1), 1);

    // Any change of SDA while SCL is high would count as a START or a STOP.
    EXPECT_EQ(lines_.starts, 2);
    EXPECT_EQ(lines_.stops, 1);
    EXPECT_EQ(lines_.received, (std::vector<uint8_t>{0xa0, 0x3c, 0xa1}));
    EXPECT_EQ(a, 0x5a);
    EXPECT_EQ(b, 0xc3);
    EXPECT_EQ(lines_.masterAcks, (std::vector<int>{0, 1}));
    EXPECT_TRUE(lines_.sda() && lines_.scl) << "the bus is idle again";
}

// 0x42 carries address 0x21, not the slave's 0x50, so the acknowledge bit reads back as 1.
TEST_F(I2cBitBang, NoAcknowledgeFromAnotherAddress) {
    ASSERT_EQ(I2C_BB_Start(1), 1);
    ASSERT_EQ(I2C_BB_WriteByte(1, 0x42), 1);
    EXPECT_EQ(I2C_BB_ReadAck(1), 1);
    ASSERT_EQ(I2C_BB_Stop(1), 1);
    EXPECT_EQ(lines_.received, std::vector<uint8_t>{0x42});
    EXPECT_EQ(lines_.starts, 1);
    EXPECT_EQ(lines_.stops, 1);
}

TEST_F(I2cBitBang, StartFromALowClock) {
    // SDA and SCL left low: START raises SDA first, while the clock is low.
    lines_.set_scl(false);
    // SDA falls while SCL is already low, so the model counts no START here.
    lines_.set_master_sda(false);
    ASSERT_EQ(I2C_BB_Start(1), 1);
    EXPECT_EQ(lines_.starts, 1);
    EXPECT_EQ(lines_.stops, 0);
    // START leaves the clock low, ready for the first data bit.
    EXPECT_FALSE(lines_.scl);
}

// Buses 2 and 0 are not registered, and a null output pointer is refused even on bus 1; each of
// these gives -1.
TEST_F(I2cBitBang, PrimitivesNeedABitBangedBus) {
    uint8_t v = 0;
    EXPECT_EQ(I2C_BB_Start(2), -1);
    EXPECT_EQ(I2C_BB_Stop(0), -1);
    EXPECT_EQ(I2C_BB_ReadAck(2), -1);
    EXPECT_EQ(I2C_BB_WriteAck(2, 0), -1);
    EXPECT_EQ(I2C_BB_ReadByte(2, &v), -1);
    EXPECT_EQ(I2C_BB_ReadByte(1, nullptr), -1);
    EXPECT_EQ(I2C_BB_WriteByte(2, 0), -1);
}

// ---------------------------------------------------------------------------
// SPI: the slave samples MOSI and shifts MISO on the edges of its mode;
// the clock idles at CPOL.
struct SpiSlave {
    // cpol is the idle level of the clock; cpha chooses whether data is sampled on the leading or
    // the trailing edge.
    int cpol = 0, cpha = 0;
    int sck = 0, mosi = 0, miso = 0;
    std::vector<int> tx, rx;
    size_t txPos = 0;

    int next() { return txPos < tx.size() ? tx[txPos++] : 0; }
    // Selecting puts the clock at its idle level; with CPHA 0 the first bit is on MISO before the
    // first edge.
    void select() {
        sck = cpol;
        txPos = 0;
        rx.clear();
        if (!cpha) miso = next();
    }
    void set_sck(int level) {
        level = level ? 1 : 0;
        if (level == sck) return;
        sck = level;
        // The leading edge is the one that leaves the idle level. In mode 1 (CPOL 0, CPHA 1) the
        // rising edge is leading and shifts MISO, and the falling edge trails and samples MOSI.
        bool leading = level != cpol;
        bool sampleEdge = cpha ? !leading : leading;
        if (sampleEdge)
            rx.push_back(mosi);
        else
            miso = next();
    }
};

SpiSlave* g_spi = nullptr;
int g_sleeps = 0;
int g_otherSleeps = 0;

// Bit 1 of the mode is CPOL and bit 0 is CPHA, so mode 2 gives CPOL 1 and CPHA 0.
int32_t spi_mode(int32_t m) {
    g_spi->cpol = (m >> 1) & 1;
    g_spi->cpha = m & 1;
    return m;
}
int32_t spi_cs(int32_t cs, int32_t level) {
    if (level) g_spi->select();
    return cs;
}
int32_t spi_sck(int32_t level) {
    g_spi->set_sck(level);
    return level;
}
int32_t spi_mosi(int32_t v) {
    g_spi->mosi = v ? 1 : 0;
    return v;
}
int32_t spi_miso() {
    return g_spi->miso;
}
// At the 200 kHz clock the tests configure, half a period is 2500 ns; every other delay length is
// counted apart.
void count_sleep(int32_t ns) {
    if (ns == 2500)
        ++g_sleeps;
    else
        ++g_otherSleeps;
}

// Expands each word into width bits, MSB first; for example, 0xa at width 4 gives 1, 0, 1, 0.
std::vector<int> bits_of(const std::vector<uint32_t>& words, int width) {
    std::vector<int> out;
    for (uint32_t w : words)
        for (int b = width - 1; b >= 0; --b) out.push_back((w >> b) & 1);
    return out;
}

class SpiBitBang : public ::testing::TestWithParam<std::tuple<int, int>> {
  protected:
    void SetUp() override {
        qx::spi::reset_registry();
        g_spi = &slave_;
        g_sleeps = g_otherSleeps = 0;
        qx::spi::set_sleep_hook(count_sleep);
        ASSERT_EQ(SPI_Init(1, 1), 1);
        SPI_MasterOps ops{};
        ops.type = SPI_MASTER_BITBANG;
        ops.setMode = spi_mode;
        ops.chipSelect = spi_cs;
        ops.sck_set = spi_sck;
        ops.mosi_set = spi_mosi;
        ops.miso_get = spi_miso;
        ASSERT_EQ(SPI_RegisterMaster(&ops), 1);
        SPI_DeviceConfig cfg{};
        cfg.chipSelect = 0;
        cfg.accessMode = 1;
        cfg.spiMode = std::get<0>(GetParam());
        cfg.clock = 200;
        cfg.width = std::get<1>(GetParam());
        snprintf(cfg.name, sizeof cfg.name, "slave");
        ASSERT_EQ(SPI_OpenDevice(&cfg, 1, &cfg_), 1);
        ASSERT_EQ(SPI_ApplyDeviceSettings(1, &cfg_), 1);
        // The test words are cut to the width: 0x9c3a becomes 0xa at width 4 and 0x3a at width 8.
        const uint32_t mask = (1u << cfg_.width) - 1;
        out_ = {0x9c3au & mask, 0x6e15u & mask};
        in_ = {0xb2d4u & mask, 0x5a0fu & mask};
    }
    void TearDown() override {
        qx::spi::set_sleep_hook(nullptr);
        qx::spi::reset_registry();
        g_spi = nullptr;
    }
    SpiSlave slave_;
    SPI_DeviceConfig cfg_{};
    std::vector<uint32_t> out_, in_;
};

TEST_P(SpiBitBang, TransferWritesThenReads) {
    const int width = cfg_.width;
    // While the two words are written the slave shifts out zero bits; the words to be read follow
    // them.
    slave_.tx = bits_of({0, 0}, width);
    for (int b : bits_of(in_, width)) slave_.tx.push_back(b);
    g_sleeps = 0;
    ASSERT_EQ(SPI_ChipSelect(1, 0), 0);
    uint32_t got[2] = {0xffffffff, 0xffffffff};
    ASSERT_EQ(SPI_Transfer(1, 0, out_.data(), 2, got, 2), 1);
    ASSERT_GE(slave_.rx.size(), static_cast<size_t>(2 * width));
    EXPECT_EQ(std::vector<int>(slave_.rx.begin(), slave_.rx.begin() + 2 * width), bits_of(out_, width));
    EXPECT_EQ(std::vector<uint32_t>(got, got + 2), in_);
    // Four words go over the clock, two out and two in, which at width 8 makes 64 sleeps.
    EXPECT_EQ(g_sleeps, 2 * 4 * width) << "two half periods of 2500 ns per bit";
    EXPECT_EQ(g_otherSleeps, 0);
    EXPECT_EQ(slave_.sck, slave_.cpol) << "the clock is back at its idle level";
}

TEST_P(SpiBitBang, ExchangeBothWays) {
    const int width = cfg_.width;
    slave_.tx = bits_of(in_, width);
    g_sleeps = 0;
    ASSERT_EQ(SPI_ChipSelect(1, 0), 0);
    uint32_t got[2] = {};
    ASSERT_EQ(SPI_BitBangExchange(1, 0, out_.data(), got, 2), 1);
    EXPECT_EQ(slave_.rx, bits_of(out_, width));
    EXPECT_EQ(std::vector<uint32_t>(got, got + 2), in_);
    // An exchange clocks only two words, each bit being sent and received at once.
    EXPECT_EQ(g_sleeps, 2 * 2 * width);
}

// Twelve cases: every mode with every width.
INSTANTIATE_TEST_SUITE_P(ModesAndWidths, SpiBitBang,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3), ::testing::Values(4, 8, 16)));

}  // namespace
