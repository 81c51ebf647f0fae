// SPI transfers: the master's own transfer, or words clocked out and in
// through the line operations of a bit-banged master; device settings and
// chip select.
#include <time.h>

#include <atomic>

#include "bus/spi_internal.h"

namespace qx::spi {

namespace {

// When a hook is set, every half-period delay goes to it instead of the system sleep.
std::atomic<SleepHook> g_sleepHook{nullptr};

// Reports the failed check through t_Assert with this file and the caller's line, then returns the
// code unchanged.
int32_t refuse(int32_t code, int line) {
    t_Assert(__FILE__, line, 0);
    return code;
}
#define SPI_REFUSE(code) refuse((code), __LINE__)

// Settings of one bit-banged transfer. cpol is the idle clock level and cpha picks the sampling
// edge. halfPeriod is passed to the sleep as nanoseconds.
struct BitBang {
    const SPI_MasterOps* ops;
    int32_t cpol;
    int32_t cpha;
    int32_t halfPeriod;
    int32_t width;

    void clock_out(uint32_t word, uint32_t bit) const {
        ops->mosi_set((word & bit) ? 1 : 0);
        // With cpha 1, data is set just before the leading edge. With cpha 0, a half period passes
        // first, so data is set half a period before the leading edge.
        if (cpha) {
            ops->sck_set(!cpol);
            half_period_sleep(halfPeriod);
            ops->sck_set(cpol);
            half_period_sleep(halfPeriod);
        } else {
            half_period_sleep(halfPeriod);
            ops->sck_set(!cpol);
            half_period_sleep(halfPeriod);
            ops->sck_set(cpol);
        }
    }

    bool clock_in() const {
        int32_t level;
        if (cpha) {
            ops->sck_set(!cpol);
            half_period_sleep(halfPeriod);
            ops->sck_set(cpol);
            half_period_sleep(halfPeriod);
            // With cpha 1, the input is sampled after the trailing edge. With cpha 0, it is
            // sampled before the trailing edge, while the clock is still active.
            level = ops->miso_get();
        } else {
            half_period_sleep(halfPeriod);
            ops->sck_set(!cpol);
            half_period_sleep(halfPeriod);
            level = ops->miso_get();
            ops->sck_set(cpol);
        }
        return level != 0;
    }

    // Both at once: the data goes out before the leading edge and the answer
    // is sampled where a read samples it.
    bool clock_both(uint32_t word, uint32_t bit) const {
        ops->mosi_set((word & bit) ? 1 : 0);
        return clock_in();
    }

    // The most significant bit of a word of width bits. Transfers walk from here down to bit 0;
    // for example, width 8 gives 0x80.
    uint32_t top() const { return 1u << (width - 1); }
};

// The bit-bang settings of a master: false until mode, clock and width were
// programmed (a clock below 1 would make no half period).
bool bitbang_of(const MasterRow& m, BitBang* out) {
    // Settings left at -1 are refused here. Bit 1 of the mode becomes cpol and bit 0 becomes cpha,
    // so mode 2 gives cpol 1 and cpha 0. A clock of 200 gives a half period of 1000000 / 200 / 2 =
    // 2500.
    if (m.mode < 0 || m.mode > 3 || m.clock < 1 || m.width < 1 || m.width > 32) return false;
    *out = BitBang{&m.ops, (m.mode >> 1) & 1, m.mode & 1, (1000000 / m.clock) / 2, m.width};
    return true;
}

}  // namespace

void set_sleep_hook(SleepHook hook) {
    g_sleepHook.store(hook);
}

void half_period_sleep(int32_t nanoseconds) {
    if (SleepHook h = g_sleepHook.load()) {
        h(nanoseconds);
        return;
    }
    // A timespec needs nanoseconds below one second, because the seconds field is 0.
    struct timespec ts = {0, nanoseconds};
    QX_OSAL_NanoSleep(&ts);
}

}  // namespace qx::spi

using namespace qx::spi;

int32_t SPI_Transfer(int32_t masterId, int32_t cs, const uint32_t* wwords, int32_t wcount, uint32_t* rwords,
                     int32_t rcount) {
    MasterRow* m = master_row(masterId);
    // At least one direction is needed, and each buffer that is given needs a count of at least 1.
    if (!m || (!wwords && !rwords) || (wwords && wcount < 1) || (rwords && rcount < 1)) return SPI_REFUSE(-1);
    if (!wwords) wcount = 0;
    if (!rwords) rcount = 0;
    // A hardware master does the whole transfer itself. Any answer other than 1 becomes -8.
    if (m->ops.type == SPI_MASTER_HARDWARE)
        return m->ops.transfer(cs, wwords, wcount, rwords, rcount) == 1 ? 1 : -8;
    BitBang bb{&m->ops, 0, 0, 0, 0};
    // A bit-banged master whose mode, clock or width has not been programmed answers -1 without
    // the assertion.
    if (!bitbang_of(*m, &bb)) return -1;
    // All written words are clocked before any read word. During the reads, the data-out line
    // keeps the last bit written.
    for (int32_t i = 0; i < wcount; ++i)
        for (uint32_t bit = bb.top(); bit; bit >>= 1) bb.clock_out(wwords[i], bit);
    for (int32_t i = 0; i < rcount; ++i) {
        uint32_t w = 0;
        for (uint32_t bit = bb.top(); bit; bit >>= 1)
            if (bb.clock_in()) w |= bit;
        rwords[i] = w;
    }
    return 1;
}

int32_t SPI_BitBangExchange(int32_t masterId, int32_t cs, const uint32_t* wwords, uint32_t* rwords,
                            int32_t count) {
    MasterRow* m = master_row(masterId);
    if (!m || !wwords || !rwords || count < 1) return SPI_REFUSE(-1);
    if (m->ops.type == SPI_MASTER_HARDWARE) {
        // A hardware master without an exchange operation answers -5.
        if (!m->ops.exchange) return -5;
        return m->ops.exchange(cs, wwords, rwords, count) == 1 ? 1 : -8;
    }
    BitBang bb{&m->ops, 0, 0, 0, 0};
    if (!bitbang_of(*m, &bb)) return -1;
    // Each bit goes out and comes in on the same clock pulse.
    for (int32_t i = 0; i < count; ++i) {
        uint32_t w = 0;
        for (uint32_t bit = bb.top(); bit; bit >>= 1)
            if (bb.clock_both(wwords[i], bit)) w |= bit;
        rwords[i] = w;
    }
    return 1;
}

int32_t SPI_ApplyDeviceSettings(int32_t masterId, const SPI_DeviceConfig* config) {
    MasterRow* m = master_row(masterId);
    if (!m || !config) return SPI_REFUSE(-1);
    // A match on chip select alone skips every setting, because the master is taken to be
    // programmed for this device already.
    if (m->chipSelect == config->chipSelect) return 1;
    // Until every setting is confirmed the master's chip select stays unknown,
    // so that the next access programs them again.
    m->chipSelect = -1;
    if (m->mode != config->spiMode) {
        m->mode = -1;
        // Marking the mode as unknown before programming means a failed attempt is retried on the
        // next call.
        if (m->ops.setMode(config->spiMode) != config->spiMode) return -1;
        m->mode = config->spiMode;
    }
    if (m->ops.type == SPI_MASTER_HARDWARE) {
        if (m->clock != config->clock) {
            m->clock = -1;
            int32_t clock = m->ops.setClock(config->clock);
            // Hardware may settle on a lower clock, but not 0 or above the clock asked. The asked
            // value is recorded, so asking 200 and getting 195 stores 200 and later calls match.
            if (clock <= 0 || clock > config->clock) return -1;
            m->clock = config->clock;
        }
        if (m->width != config->width) {
            m->width = -1;
            if (m->ops.setWidth(config->width) != config->width) return -1;
            m->width = config->width;
        }
    } else {
        // A bit-banged master only records clock and width; bitbang_of reads them on each
        // transfer.
        m->clock = config->clock;
        m->width = config->width;
    }
    m->chipSelect = config->chipSelect;
    return 1;
}

int32_t SPI_ChipSelect(int32_t masterId, int32_t cs) {
    MasterRow* m = master_row(masterId);
    if (!m) return SPI_REFUSE(-1);
    // Answers whatever the master's chipSelect operation answers. The second argument is 1 to
    // select and 0 to deselect.
    return m->ops.chipSelect(cs, 1);
}

int32_t SPI_ChipDeselect(int32_t masterId, int32_t cs) {
    MasterRow* m = master_row(masterId);
    if (!m) return SPI_REFUSE(-1);
    return m->ops.chipSelect(cs, 0);
}
