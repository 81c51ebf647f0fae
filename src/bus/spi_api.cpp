// SPI registry, registration, look-up and the access entry points.
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include "bus/spi_internal.h"

namespace qx::spi {

namespace {

// Holds the settings as the master confirmed them, so the clock may be lower than the one asked.
struct DeviceRow {
    int32_t id;
    int32_t masterId;
    SPI_DeviceConfig config;
};

// Rows are filled first and published by raising the count (release).
struct Registry {
    // Equals SPI_REGISTRY_MAGIC only after SPI_Init has allocated both arrays. It is stored with
    // release, so a reader that sees it with acquire also sees the arrays.
    std::atomic<uint32_t> magic{0};
    int32_t masterCapacity = 0;
    int32_t deviceCapacity = 0;
    // Each count is raised with release only after its row is written. Readers load it with
    // acquire and index only below it, so registration under the mutex can run while accesses read
    // earlier rows.
    std::atomic<int32_t> masterCount{0};
    std::atomic<int32_t> deviceCount{0};
    MasterRow* masters = nullptr;
    DeviceRow* devices = nullptr;
    // Serialises init, registration and reset. Look-ups do not take this mutex.
    std::mutex registering;
};

Registry g_reg;

bool initialised() {
    return g_reg.magic.load(std::memory_order_acquire) == SPI_REGISTRY_MAGIC;
}

// Argument and state errors stop at the assertion first.
int32_t refuse(int32_t code, int line) {
    t_Assert(__FILE__, line, 0);
    return code;
}
#define SPI_REFUSE(code) refuse((code), __LINE__)

const DeviceRow* device_row(int32_t id) {
    // Ids are 1-based, so id 1 is devices[0]. An id above the published count gives null.
    if (id < 1 || id > g_reg.deviceCount.load(std::memory_order_acquire)) return nullptr;
    return &g_reg.devices[id - 1];
}

bool valid_name(const char* name) {
    // The name must end within SPI_NAME_SIZE bytes and must not be empty. memchr stops at that
    // size, so the check never reads beyond it.
    return memchr(name, '\0', SPI_NAME_SIZE) != nullptr && name[0] != '\0';
}

// The common path of the access entry points once their own arguments are
// checked: the device, its column, the master held with the device's settings
// and chip select, then the operation.
template <typename Slot, typename Call>
int32_t access(int32_t deviceId, int32_t lockFlag, Slot SPI_ModeOps::*slot, Call call) {
    const DeviceRow* dev = device_row(deviceId);
    if (!dev) return SPI_REFUSE(-1);
    // slot names a column of the mode table, for example &SPI_ModeOps::write8. accessMode was
    // checked to be 0 to 2 when the device was opened, so it indexes the table directly.
    Slot op = SPI_ModeTable[dev->config.accessMode].*slot;
    if (!op) return SPI_REFUSE(-5);
    MasterRow* m = master_row(dev->masterId);
    if (!m) return SPI_REFUSE(-1);
    // A nonzero lockFlag waits for the master. Zero tries once and answers -6 if the master is
    // busy.
    QX_Status st = lockFlag ? QX_OSAL_Mutex_Lock(m->mutex) : QX_OSAL_Mutex_TryLock(m->mutex);
    if (st != QX_OK) return -6;
    // Settings and the operation run under one hold of the master's mutex, so no other device can
    // reprogram the master between them.
    int32_t result = SPI_ApplyDeviceSettings(dev->masterId, &dev->config);
    if (result == 1) {
        int32_t cs = dev->config.chipSelect;
        // The chip select answers are ignored, and deselect happens whatever the operation
        // answered.
        SPI_ChipSelect(dev->masterId, cs);
        result = call(op, dev->masterId, cs);
        SPI_ChipDeselect(dev->masterId, cs);
    }
    QX_OSAL_Mutex_Unlock(m->mutex);
    return result;
}

// The master confirms a device's settings: each set operation must answer the
// value asked (a clock: above 0 and not above the one asked).
bool confirm(const MasterRow& m, SPI_DeviceConfig* cfg) {
    if (m.ops.setMode(cfg->spiMode) != cfg->spiMode) return false;
    // While selecting, the chipSelect operation must answer the chip select that was asked.
    if (m.ops.chipSelect(cfg->chipSelect, 1) != cfg->chipSelect) return false;
    m.ops.chipSelect(cfg->chipSelect, 0);
    if (m.ops.type == SPI_MASTER_HARDWARE) {
        if (m.ops.setWidth(cfg->width) != cfg->width) return false;
        int32_t clock = m.ops.setClock(cfg->clock);
        if (clock <= 0 || clock > cfg->clock) return false;
        // The clock the master settled on is kept in the copy, so the device row and *out hold
        // that clock.
        cfg->clock = clock;
    }
    return true;
}

}  // namespace

MasterRow* master_row(int32_t masterId) {
    // Answers null before SPI_Init, and for ids outside 1 to the published count.
    if (!initialised() || masterId < 1 || masterId > g_reg.masterCount.load(std::memory_order_acquire))
        return nullptr;
    return &g_reg.masters[masterId - 1];
}

// Destroys each registered master's mutex and frees both arrays. It then zeroes counts and
// capacities, clears the magic and closes the TWSI nodes.
void reset_registry() {
    std::lock_guard<std::mutex> g(g_reg.registering);
    for (int32_t i = 0; i < g_reg.masterCount.load(); ++i)
        if (g_reg.masters[i].mutex) QX_OSAL_Mutex_Destroy(&g_reg.masters[i].mutex);
    delete[] g_reg.masters;
    delete[] g_reg.devices;
    g_reg.masters = nullptr;
    g_reg.devices = nullptr;
    g_reg.masterCount = 0;
    g_reg.deviceCount = 0;
    g_reg.masterCapacity = g_reg.deviceCapacity = 0;
    g_reg.magic = 0;
    close_all_nodes();
}

}  // namespace qx::spi

using namespace qx::spi;

int32_t SPI_Init(int32_t masterCapacity, int32_t deviceCapacity) {
    std::lock_guard<std::mutex> g(g_reg.registering);
    // A second init answers -11 and leaves the registry as it is; SPI_BoardInit treats -11 as
    // already done.
    if (initialised()) return -11;
    g_reg.masterCount = 0;
    g_reg.deviceCount = 0;
    if (masterCapacity < 1 || deviceCapacity < 1) return SPI_REFUSE(-1);
    // Both arrays are value-initialised. Devices are allocated only if masters were, and a failure
    // of either frees both and answers -2.
    auto* masters = new (std::nothrow) MasterRow[masterCapacity]();
    auto* devices = masters ? new (std::nothrow) DeviceRow[deviceCapacity]() : nullptr;
    if (!devices) {
        delete[] masters;
        return SPI_REFUSE(-2);
    }
    g_reg.masters = masters;
    g_reg.devices = devices;
    g_reg.masterCapacity = masterCapacity;
    g_reg.deviceCapacity = deviceCapacity;
    // The magic is published last, after the arrays and capacities are in place.
    g_reg.magic.store(SPI_REGISTRY_MAGIC, std::memory_order_release);
    return 1;
}

int32_t SPI_RegisterMaster(const SPI_MasterOps* ops) {
    if (!initialised()) return SPI_REFUSE(-4);
    if (!ops) return SPI_REFUSE(-1);
    // These operations are required. init and exchange may be null.
    if ((ops->type != SPI_MASTER_BITBANG && ops->type != SPI_MASTER_HARDWARE) || !ops->setMode ||
        !ops->chipSelect || !ops->setClock || !ops->setWidth || !ops->transfer)
        return SPI_REFUSE(-1);
    // init runs before the capacity check and outside the mutex. A master whose init fails is not
    // registered and answers -9.
    if (ops->init && ops->init() != 1) return -9;
    std::lock_guard<std::mutex> g(g_reg.registering);
    int32_t count = g_reg.masterCount.load(std::memory_order_relaxed);
    // A full registry answers -3, even though init has already run.
    if (count >= g_reg.masterCapacity) return SPI_REFUSE(-3);
    MasterRow& row = g_reg.masters[count];
    row.id = count + 1;
    // Every setting starts at -1, so the first access programs all of them.
    row.chipSelect = row.mode = row.clock = row.width = -1;
    row.ops = *ops;
    // A failed mutex leaves the count unchanged, so the next registration reuses this row.
    if (QX_OSAL_Mutex_Create(&row.mutex) != QX_OK) return SPI_REFUSE(-2);
    g_reg.masterCount.store(count + 1, std::memory_order_release);
    return count + 1;
}

int32_t SPI_OpenDevice(const SPI_DeviceConfig* config, int32_t masterId, SPI_DeviceConfig* out) {
    if (!initialised()) return SPI_REFUSE(-4);
    MasterRow* m = master_row(masterId);
    // Accepted ranges are width 4 to 16, SPI mode 0 to 3 and access mode 0 to 2. The clock must be
    // above 0, the chip select at least 0 and the name valid.
    if (!config || !out || !m || config->clock <= 0 || config->chipSelect < 0 || !valid_name(config->name) ||
        config->spiMode < 0 || config->spiMode > 3 || config->width < 4 || config->width > 16 ||
        config->accessMode < 0 || config->accessMode > 2)
        return SPI_REFUSE(-1);
    SPI_DeviceConfig cfg = *config;
    // The confirmation programs the master: it runs between accesses, and the
    // settings the master had are forgotten so that the next access programs
    // its own again.
    QX_OSAL_Mutex_Lock(m->mutex);
    bool confirmed = confirm(*m, &cfg);
    // Forgets every setting, including the chip select, so the next access through this master
    // reapplies its own device's settings.
    m->chipSelect = m->mode = m->clock = m->width = -1;
    QX_OSAL_Mutex_Unlock(m->mutex);
    // *out is filled before the capacity check, so a -3 answer still leaves the confirmed settings
    // in *out.
    if (!confirmed) return -1;
    *out = cfg;
    std::lock_guard<std::mutex> g(g_reg.registering);
    int32_t count = g_reg.deviceCount.load(std::memory_order_relaxed);
    if (count >= g_reg.deviceCapacity) return SPI_REFUSE(-3);
    DeviceRow& row = g_reg.devices[count];
    row.id = count + 1;
    row.masterId = masterId;
    row.config = cfg;
    g_reg.deviceCount.store(count + 1, std::memory_order_release);
    return count + 1;
}

int32_t SPI_FindDevice(const char* name) {
    if (!initialised()) return SPI_REFUSE(-4);
    // strnlen is bounded at SPI_NAME_SIZE + 1, so a name of exactly SPI_NAME_SIZE characters
    // passes, but a longer one does not.
    if (!name || name[0] == '\0' || strnlen(name, SPI_NAME_SIZE + 1) > SPI_NAME_SIZE) return SPI_REFUSE(-1);
    int32_t count = g_reg.deviceCount.load(std::memory_order_acquire);
    // Searches in registration order and answers the first match, so with duplicate names the
    // earlier device wins. The answer is -3 when no device matches.
    for (int32_t i = 0; i < count; ++i)
        if (strncmp(g_reg.devices[i].config.name, name, SPI_NAME_SIZE) == 0) return g_reg.devices[i].id;
    return -3;
}

int32_t SPI_Read8(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint8_t* out) {
    if (!initialised()) return SPI_REFUSE(-4);
    if (!out) return SPI_REFUSE(-1);
    // The generic lambda takes op with the column's own function type. arg and out are captured by
    // reference and live through the call.
    return access(deviceId, lockFlag, &SPI_ModeOps::read8,
                  [&](auto op, int32_t m, int32_t cs) { return op(m, cs, arg, out); });
}

int32_t SPI_Read16(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint16_t* out) {
    if (!initialised()) return SPI_REFUSE(-4);
    if (!out) return SPI_REFUSE(-1);
    return access(deviceId, lockFlag, &SPI_ModeOps::read16,
                  [&](auto op, int32_t m, int32_t cs) { return op(m, cs, arg, out); });
}

int32_t SPI_Read32(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint32_t* out) {
    if (!initialised()) return SPI_REFUSE(-4);
    if (!out) return SPI_REFUSE(-1);
    return access(deviceId, lockFlag, &SPI_ModeOps::read32,
                  [&](auto op, int32_t m, int32_t cs) { return op(m, cs, arg, out); });
}

int32_t SPI_ReadBlock(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint8_t* buf, int32_t len) {
    if (!initialised()) return SPI_REFUSE(-4);
    if (!buf || len < 1) return SPI_REFUSE(-1);
    return access(deviceId, lockFlag, &SPI_ModeOps::readBlock,
                  [&](auto op, int32_t m, int32_t cs) { return op(m, cs, arg, buf, len); });
}

int32_t SPI_Write8(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint8_t value) {
    if (!initialised()) return SPI_REFUSE(-4);
    return access(deviceId, lockFlag, &SPI_ModeOps::write8,
                  [&](auto op, int32_t m, int32_t cs) { return op(m, cs, arg, value); });
}

int32_t SPI_Write16(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint16_t value) {
    if (!initialised()) return SPI_REFUSE(-4);
    return access(deviceId, lockFlag, &SPI_ModeOps::write16,
                  [&](auto op, int32_t m, int32_t cs) { return op(m, cs, arg, value); });
}

int32_t SPI_Write32(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint32_t value) {
    if (!initialised()) return SPI_REFUSE(-4);
    return access(deviceId, lockFlag, &SPI_ModeOps::write32,
                  [&](auto op, int32_t m, int32_t cs) { return op(m, cs, arg, value); });
}

int32_t SPI_WriteBlock(int32_t deviceId, uint32_t arg, int32_t lockFlag, const uint8_t* buf, int32_t len) {
    if (!initialised()) return SPI_REFUSE(-4);
    if (!buf || len < 1) return SPI_REFUSE(-1);
    return access(deviceId, lockFlag, &SPI_ModeOps::writeBlock,
                  [&](auto op, int32_t m, int32_t cs) { return op(m, cs, arg, buf, len); });
}

int32_t SPI_Exchange(int32_t deviceId, int32_t lockFlag, const uint32_t* wwords, uint32_t* rwords,
                     int32_t count) {
    if (!initialised()) return SPI_REFUSE(-4);
    if (!wwords || !rwords || count < 1) return SPI_REFUSE(-1);
    return access(deviceId, lockFlag, &SPI_ModeOps::exchange,
                  [&](auto op, int32_t m, int32_t cs) { return op(m, cs, wwords, rwords, count); });
}

int32_t SPI_WriteCmd(int32_t deviceId, uint32_t cmd, int32_t address, int32_t lockFlag, const uint8_t* data,
                     int32_t len) {
    if (!initialised()) return SPI_REFUSE(-4);
    // A null data pointer means no data and its len is ignored. Given data needs len of at least
    // 1.
    if (data && len < 1) return SPI_REFUSE(-1);
    return access(deviceId, lockFlag, &SPI_ModeOps::writeCmd, [&](auto op, int32_t m, int32_t cs) {
        return op(m, cs, cmd, address, data, data ? len : 0);
    });
}

int32_t SPI_ReadCmd(int32_t deviceId, uint32_t cmd, int32_t address, int32_t lockFlag, uint8_t* buf,
                    int32_t len) {
    if (!initialised()) return SPI_REFUSE(-4);
    if (!buf || len < 1) return SPI_REFUSE(-1);
    return access(deviceId, lockFlag, &SPI_ModeOps::readCmd,
                  [&](auto op, int32_t m, int32_t cs) { return op(m, cs, cmd, address, buf, len); });
}

namespace {

struct BoardDevice {
    int32_t chipSelect;
    int32_t master;
    int32_t accessMode;
    int32_t spiMode;
    int32_t clock;
    int32_t width;
    const char* name;
};

// Three devices on master 1 at chip selects 0 to 2, each with access mode 1, SPI mode 3, clock 200
// and width 8.
constexpr BoardDevice kBoardDevices[] = {
    {0, 1, 1, 3, 200, 8, "M25P40a"},
    {1, 1, 1, 3, 200, 8, "M25P40b"},
    {2, 1, 1, 3, 200, 8, "M25P40c"},
};

}  // namespace

int32_t SPI_BoardInit(void) {
    int32_t r = SPI_Init(4, 3);
    // An existing registry counts as success and registers nothing more.
    if (r == -11) return 1;
    if (r != 1) return -2;
    int32_t masterIds[4] = {0, 0, 0, 0};
    // Only masters named by some board device are registered. Their ids are kept by node number,
    // so node 1 here gets masterIds[1] = 1.
    for (int32_t n = 0; n < 4; ++n) {
        bool named = false;
        for (const auto& d : kBoardDevices) named = named || d.master == n;
        if (!named) continue;
        SPI_MasterOps ops{};
        SPI_DevNodeMasterOps(n, &ops);
        int32_t id = SPI_RegisterMaster(&ops);
        if (id < 0) return id;
        masterIds[n] = id;
    }
    for (const auto& d : kBoardDevices) {
        SPI_DeviceConfig cfg{};
        cfg.chipSelect = d.chipSelect;
        cfg.accessMode = d.accessMode;
        cfg.spiMode = d.spiMode;
        cfg.clock = d.clock;
        cfg.width = d.width;
        // cfg was zero-initialised, so copying at most SPI_NAME_SIZE - 1 characters always leaves
        // a terminating NUL.
        strncpy(cfg.name, d.name, SPI_NAME_SIZE - 1);
        SPI_DeviceConfig out{};
        int32_t id = SPI_OpenDevice(&cfg, masterIds[d.master], &out);
        // Stops at the first failure and answers its code. Devices opened before it stay
        // registered.
        if (id < 0) return id;
    }
    return 1;
}
