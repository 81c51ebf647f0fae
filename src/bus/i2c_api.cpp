// I2C registry, registration, look-up and the register access entry points.
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include "bus/i2c_internal.h"

namespace qx::i2c {

namespace {

// Rows are filled first and published by raising the count (release), so a
// reader that loads the count (acquire) sees whole rows.
struct Registry {
    // Holds I2C_REGISTRY_MAGIC only between a successful I2C_Init and reset_registry. I2C_Init
    // stores it with release after the arrays and capacities are set, so a caller of initialised()
    // that sees the value also sees them.
    std::atomic<uint32_t> magic{0};
    // The capacities are read and written only under the registering mutex.
    int32_t busCapacity = 0;
    int32_t deviceCapacity = 0;
    std::atomic<int32_t> busCount{0};
    std::atomic<int32_t> deviceCount{0};
    // Sized by I2C_Init and freed only by reset_registry. Rows are never removed before then, so
    // id n always names row n - 1.
    BusRow* buses = nullptr;
    I2C_DeviceRow* devices = nullptr;
    std::mutex registering;  // one registration at a time
};

Registry g_reg;

bool initialised() {
    return g_reg.magic.load(std::memory_order_acquire) == I2C_REGISTRY_MAGIC;
}

// Device ids are 1-based and dense: id 3 is row 2. An id of 0, a negative id or one above the
// published count gives null. Before I2C_Init, and after a reset, the count is 0, so every id is
// refused.
I2C_DeviceRow* device_row(int32_t id) {
    if (id < 1 || id > g_reg.deviceCount.load(std::memory_order_acquire)) return nullptr;
    return &g_reg.devices[id - 1];
}

// Needs a terminator within I2C_NAME_SIZE bytes and a non-empty name. memchr may scan all
// I2C_NAME_SIZE bytes, so name must have that many readable bytes.
bool valid_name(const char* name) {
    return memchr(name, '\0', I2C_NAME_SIZE) != nullptr && name[0] != '\0';
}

// Holds the bus of a device for one access, the multiplexer switched to the
// device's channel.
class BusHold {
  public:
    // The constructor does the whole acquisition and records the outcome in result_ rather than
    // throwing: -1, -7, a multiplexer's negative code, or 1. The destructor unlocks only when
    // locked_ is set, so every early return still releases the bus.
    BusHold(const I2C_DeviceRow& dev, int32_t lockFlag) : bus_(bus_row(dev.busId)) {
        if (!bus_) {
            result_ = -1;
            return;
        }
        QX_Status st = lockFlag ? QX_OSAL_Mutex_Lock(bus_->mutex) : QX_OSAL_Mutex_TryLock(bus_->mutex);
        if (st != QX_OK) {
            // A failed blocking lock is reported as -1, a failed try-lock as busy.
            result_ = lockFlag ? -1 : -7;
            return;
        }
        locked_ = true;
        // The channel is switched with the bus already locked. I2C_RegisterDevice puts the
        // multiplexer on the device's own bus, so no other access can change the channel between
        // the select and the transfer.
        if (dev.desc.muxDeviceId != 0) {
            I2C_DeviceRow* mux = device_row(dev.desc.muxDeviceId);
            if (!mux) {
                result_ = -1;
                return;
            }
            // mux->desc.channel caches the last channel set, starting from what the multiplexer
            // reported at registration. Devices on the channel already selected therefore cost no
            // bus write, and the cache changes only after a select succeeds.
            if (mux->desc.channel != dev.desc.channel) {
                int32_t r = I2C_SelectMuxChannel(dev.desc.muxDeviceId, dev.desc.channel);
                if (r < 0) {
                    result_ = r;
                    return;
                }
                mux->desc.channel = dev.desc.channel;
            }
        }
        result_ = 1;
    }
    ~BusHold() {
        if (locked_) QX_OSAL_Mutex_Unlock(bus_->mutex);
    }
    BusHold(const BusHold&) = delete;
    BusHold& operator=(const BusHold&) = delete;

    int32_t result() const { return result_; }

  private:
    const BusRow* bus_;
    bool locked_ = false;
    int32_t result_ = -1;
};

// The common path of the eight entry points once the arguments are checked:
// the device, its slot, the bus held, then the operation.
template <typename Slot, typename Call>
int32_t access(int32_t deviceId, int32_t lockFlag, Slot I2C_AccessOps::*slot, Call call) {
    I2C_DeviceRow* dev = device_row(deviceId);
    if (!dev) return -1;
    // accessType is checked again because it indexes the 6-row table. A multiplexer row answers
    // -6, since only devices have access operations.
    if (dev->desc.kind != I2C_KIND_DEVICE || dev->desc.accessType < 0 || dev->desc.accessType > 5) return -6;
    // slot is a pointer to member naming one of the eight operations, so one function serves all
    // eight entry points; the lambda adds the operation's own arguments.
    Slot op = I2C_AccessTable[dev->desc.accessType].*slot;
    if (!op) return -6;
    // The bus is taken only after these cheap checks, so a missing operation answers -6 without
    // locking or switching the multiplexer.
    BusHold hold(*dev, lockFlag);
    if (hold.result() != 1) return hold.result();
    // hold lives until the return, so the bus stays locked and the channel selected for the whole
    // operation.
    return call(op, dev->busId, dev->desc.slaveAddress);
}

}  // namespace

// Unlike device_row, this checks initialised() itself, because I2C_GetBusInfo and I2C_BusTransfer
// call it without any earlier check. Bus ids are 1-based like device ids.
const BusRow* bus_row(int32_t busId) {
    if (!initialised() || busId < 1 || busId > g_reg.busCount.load(std::memory_order_acquire)) return nullptr;
    return &g_reg.buses[busId - 1];
}

// Returns the registry to its state before I2C_Init so that I2C_Init can run again. It destroys
// each bus mutex and frees both arrays while holding only the registration lock, so no access may
// be running while it does.
void reset_registry() {
    std::lock_guard<std::mutex> g(g_reg.registering);
    for (int32_t i = 0; i < g_reg.busCount.load(); ++i)
        if (g_reg.buses[i].mutex) QX_OSAL_Mutex_Destroy(&g_reg.buses[i].mutex);
    delete[] g_reg.buses;
    delete[] g_reg.devices;
    g_reg.buses = nullptr;
    g_reg.devices = nullptr;
    g_reg.busCount = 0;
    g_reg.deviceCount = 0;
    g_reg.busCapacity = g_reg.deviceCapacity = 0;
    g_reg.magic = 0;
    close_all_nodes();
}

}  // namespace qx::i2c

using namespace qx::i2c;

// The timing copied into a bit-banged bus row when none is given, indexed by speed mode - 1: row 0
// for standard, row 1 for fast.
const I2C_Timing I2C_DefaultTiming[2] = {
    {4700, 4000, 4000, 4700, 250, 300, 4700, 4000, 4000000},
    {600, 600, 600, 1300, 100, 300, 1300, 600, 1000000},
};

int32_t I2C_Init(int32_t busCapacity, int32_t deviceCapacity) {
    std::lock_guard<std::mutex> g(g_reg.registering);
    // A second call answers -14 and leaves the existing tables as they are; I2C_BoardSetup depends
    // on this.
    if (initialised()) return -14;
    g_reg.busCount = 0;
    g_reg.deviceCount = 0;
    if (busCapacity < 1 || deviceCapacity < 1) return -1;
    // The () value-initialises every row, so a device-node bus, which never sets speedMode or
    // timing, reads them as zero in I2C_GetBusInfo.
    auto* buses = new (std::nothrow) BusRow[busCapacity]();
    if (!buses) return -3;
    auto* devices = new (std::nothrow) I2C_DeviceRow[deviceCapacity]();
    // Freeing the first array here means a failed init leaves nothing allocated and magic unset.
    if (!devices) {
        delete[] buses;
        return -3;
    }
    g_reg.buses = buses;
    g_reg.devices = devices;
    g_reg.busCapacity = busCapacity;
    g_reg.deviceCapacity = deviceCapacity;
    g_reg.magic.store(I2C_REGISTRY_MAGIC, std::memory_order_release);
    return 1;
}

int32_t I2C_RegisterBus(const I2C_BusOps* ops, int32_t speedMode, const I2C_Timing* timing) {
    if (!initialised()) return -5;
    if (!ops) return -1;
    // Validation and the bus's own init or open run before the registration lock is taken. A bus
    // whose open succeeded can still be refused with -4 once the table is found full.
    if (ops->kind == I2C_BUS_BITBANG) {
        if (!ops->sda_high || !ops->sda_low || !ops->sda_get || !ops->sda_release || !ops->scl_high ||
            !ops->scl_low || !ops->scl_get)
            return -1;
        // speedMode matters only for bit-banged buses, where it picks the I2C_DefaultTiming row; a
        // device-node bus ignores it.
        if (speedMode != I2C_SPEED_STANDARD && speedMode != I2C_SPEED_FAST) return -1;
        if (ops->init && ops->init() != 1) return -10;
    } else if (ops->kind == I2C_BUS_DEVNODE) {
        if (!ops->transfer) return -1;
        if (ops->open && ops->open() != 1) return -10;
    } else {
        return -1;
    }
    std::lock_guard<std::mutex> g(g_reg.registering);
    // Relaxed is enough because the count changes only under this mutex; the release store below
    // publishes the finished row.
    int32_t count = g_reg.busCount.load(std::memory_order_relaxed);
    if (count >= g_reg.busCapacity) return -4;
    BusRow& row = g_reg.buses[count];
    row.id = count + 1;
    row.ops = *ops;
    if (ops->kind == I2C_BUS_BITBANG) {
        row.speedMode = speedMode;
        // speedMode is 1 or 2 here, giving row 0 or 1.
        row.timing = timing ? *timing : I2C_DefaultTiming[speedMode - 1];
    }
    // When the mutex cannot be created the count is not raised, so the half-filled row stays
    // unpublished and the next registration overwrites it.
    if (QX_OSAL_Mutex_Create(&row.mutex) != QX_OK) return -3;
    g_reg.busCount.store(count + 1, std::memory_order_release);
    return count + 1;
}

int32_t I2C_RegisterDevice(const I2C_DeviceDesc* desc, int32_t busId) {
    if (!initialised()) return -5;
    if (!desc || !valid_name(desc->name) || !bus_row(busId)) return -1;
    // The work is done on a copy, so the multiplexer's reported channel is stored without touching
    // the caller's descriptor.
    I2C_DeviceDesc d = *desc;
    if (d.kind == I2C_KIND_MUX) {
        if (d.accessType != I2C_ACCESS_MUX) return -1;
        // The multiplexer is read once here, and its channel, or a negative code such as -12,
        // becomes the cache BusHold compares against. A negative cache never equals a device
        // channel of 0..3, so the first such access selects the channel.
        d.channel = I2C_MuxTable[0].getChannel(busId, d.slaveAddress);
    } else if (d.kind == I2C_KIND_DEVICE) {
        if (d.accessType < 0 || d.accessType > 5) return -1;
        // A device behind a multiplexer must name a multiplexer that is already registered on the
        // same bus, because BusHold switches the channel under that bus's lock.
        if (d.muxDeviceId != 0) {
            const I2C_DeviceRow* mux = device_row(d.muxDeviceId);
            if (!mux || mux->desc.kind != I2C_KIND_MUX || mux->busId != busId) return -1;
        }
    } else {
        return -1;
    }
    std::lock_guard<std::mutex> g(g_reg.registering);
    int32_t count = g_reg.deviceCount.load(std::memory_order_relaxed);
    if (count >= g_reg.deviceCapacity) return -4;
    I2C_DeviceRow& row = g_reg.devices[count];
    row.id = count + 1;
    row.busId = busId;
    row.desc = d;
    g_reg.deviceCount.store(count + 1, std::memory_order_release);
    return count + 1;
}

int32_t I2C_FindDeviceByName(const char* name) {
    if (!initialised()) return -5;
    // Names longer than I2C_NAME_SIZE characters answer -1. The loop checks rows in registration
    // order, so with duplicate names the lowest id wins.
    if (!name || strnlen(name, I2C_NAME_SIZE + 1) > I2C_NAME_SIZE) return -1;
    int32_t count = g_reg.deviceCount.load(std::memory_order_acquire);
    for (int32_t i = 0; i < count; ++i)
        if (strncmp(g_reg.devices[i].desc.name, name, I2C_NAME_SIZE) == 0) return g_reg.devices[i].id;
    return -4;
}

// Copies the row without taking the bus mutex; its fields are written only before the bus is
// published.
int32_t I2C_GetBusInfo(int32_t busId, I2C_BusInfo* out) {
    const BusRow* row = bus_row(busId);
    if (!out || !row) return -1;
    out->speedMode = row->speedMode;
    out->timing = row->timing;
    out->ops = row->ops;
    return 1;
}

// Each entry point checks initialisation and its own pointer and length arguments, then gives
// access() the slot and a lambda that forwards reg and the value or buffer.
int32_t I2C_Read8(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint8_t* out) {
    if (!initialised()) return -5;
    if (!out) return -1;
    return access(deviceId, lockFlag, &I2C_AccessOps::read8,
                  [&](auto op, int32_t bus, uint32_t slave) { return op(bus, slave, reg, out); });
}

// No row of I2C_AccessTable fills read16, so for a valid device id this answers -6.
int32_t I2C_Read16(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint16_t* out) {
    if (!initialised()) return -5;
    if (!out) return -1;
    return access(deviceId, lockFlag, &I2C_AccessOps::read16,
                  [&](auto op, int32_t bus, uint32_t slave) { return op(bus, slave, reg, out); });
}

// Only access type 1, the indirect register window, has read32; reg there is the 32-bit window
// address.
int32_t I2C_Read32(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint32_t* out) {
    if (!initialised()) return -5;
    if (!out) return -1;
    return access(deviceId, lockFlag, &I2C_AccessOps::read32,
                  [&](auto op, int32_t bus, uint32_t slave) { return op(bus, slave, reg, out); });
}

int32_t I2C_ReadBlock(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint8_t* buf, int32_t len) {
    if (!initialised()) return -5;
    if (!buf || len < 1) return -1;
    return access(deviceId, lockFlag, &I2C_AccessOps::readBlock,
                  [&](auto op, int32_t bus, uint32_t slave) { return op(bus, slave, reg, buf, len); });
}

// The write entry points take their value by copy, so only the block write has a pointer to check.
int32_t I2C_Write8(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint8_t value) {
    if (!initialised()) return -5;
    return access(deviceId, lockFlag, &I2C_AccessOps::write8,
                  [&](auto op, int32_t bus, uint32_t slave) { return op(bus, slave, reg, value); });
}

// As with I2C_Read16, no access row has write16, so a valid device id gives -6.
int32_t I2C_Write16(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint16_t value) {
    if (!initialised()) return -5;
    return access(deviceId, lockFlag, &I2C_AccessOps::write16,
                  [&](auto op, int32_t bus, uint32_t slave) { return op(bus, slave, reg, value); });
}

int32_t I2C_Write32(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint32_t value) {
    if (!initialised()) return -5;
    return access(deviceId, lockFlag, &I2C_AccessOps::write32,
                  [&](auto op, int32_t bus, uint32_t slave) { return op(bus, slave, reg, value); });
}

int32_t I2C_WriteBlock(int32_t deviceId, uint32_t reg, int32_t lockFlag, const uint8_t* buf, int32_t len) {
    if (!initialised()) return -5;
    if (!buf || len < 1) return -1;
    return access(deviceId, lockFlag, &I2C_AccessOps::writeBlock,
                  [&](auto op, int32_t bus, uint32_t slave) { return op(bus, slave, reg, buf, len); });
}

int32_t I2C_BusTransfer(int32_t busId, uint32_t slave, int32_t flag, const uint8_t* wbuf, int32_t wlen,
                        uint8_t* rbuf, int32_t rlen) {
    const BusRow* bus = bus_row(busId);
    // Either side may be absent but not both, and a present side needs a positive length. An
    // absent side's length goes out as 0 whatever the caller passed.
    if (!bus || (!wbuf && !rbuf) || (wbuf && wlen < 1) || (rbuf && rlen < 1) || (flag != 0 && flag != 1))
        return -1;
    // Bit-banged buses have no combined transfer, so every access operation on such a bus ends in
    // -8 through transfer().
    if (bus->ops.kind == I2C_BUS_BITBANG || !bus->ops.transfer) return -6;
    return bus->ops.transfer(slave, flag, wbuf, wbuf ? wlen : 0, rbuf, rbuf ? rlen : 0);
}

int32_t I2C_NotSupported(void) {
    return -6;
}

// Answers -1 for an id that is not a multiplexer and -6 for a multiplexer whose accessType is not
// I2C_ACCESS_MUX. Otherwise it answers what setChannel does, including -1 for a channel outside
// -1..3.
int32_t I2C_SelectMuxChannel(int32_t muxDeviceId, int32_t channel) {
    I2C_DeviceRow* mux = device_row(muxDeviceId);
    if (!mux || mux->desc.kind != I2C_KIND_MUX) return -1;
    int32_t row = mux->desc.accessType - I2C_ACCESS_MUX;
    if (row != 0 || !I2C_MuxTable[row].setChannel) return -6;
    return I2C_MuxTable[row].setChannel(mux->busId, mux->desc.slaveAddress, channel);
}

namespace {

// bus is the device-node number 0..3. muxRow is the index in kBoardDevices of the entry giving
// muxDeviceId, or -1 for none.
struct BoardDevice {
    int32_t number;
    int32_t bus;
    uint32_t slaveAddress;
    int32_t kind;
    int32_t accessType;
    int32_t muxRow;
    int32_t channel;
    const char* name;
};

// All three entries use bus 0, so only one bus is registered, and I2C_Init(5, 3) leaves room for
// exactly these three devices.
constexpr BoardDevice kBoardDevices[] = {
    {1, 0, 0x20, I2C_KIND_DEVICE, 2, 0, 1, "THS8200a"},
    {2, 0, 0x18, I2C_KIND_DEVICE, 2, -1, -1, "CS4382Aa"},
    {3, 0, 0x11, I2C_KIND_DEVICE, 2, -1, -1, "CS4392a"},
};
constexpr size_t kBoardDeviceCount = sizeof kBoardDevices / sizeof kBoardDevices[0];

// Bus number n uses the n-th open and transfer binding declared by I2C_TWSI_BINDING.
constexpr I2C_InitFn kNodeOpen[4] = {I2C_Twsi0_Open, I2C_Twsi1_Open, I2C_Twsi2_Open, I2C_Twsi3_Open};
constexpr I2C_TransferFn kNodeTransfer[4] = {I2C_Twsi0_Transfer, I2C_Twsi1_Transfer, I2C_Twsi2_Transfer,
                                             I2C_Twsi3_Transfer};

}  // namespace

int32_t I2C_BoardSetup(void) {
    int32_t r = I2C_Init(5, 3);
    // -14 means an earlier call already initialised the registry, so this answers 1 and registers
    // nothing; any other I2C_Init failure becomes -3.
    if (r == -14) return 1;
    if (r != 1) return -3;
    int32_t busIds[4] = {0, 0, 0, 0};
    // Buses are registered in ascending order, and only when a board device names them. With every
    // device on bus 0 it gets id 1, and busIds[1..3] stay 0.
    for (int32_t n = 0; n < 4; ++n) {
        bool named = false;
        for (const auto& d : kBoardDevices) named = named || d.bus == n;
        if (!named) continue;
        I2C_BusOps ops{};
        ops.kind = I2C_BUS_DEVNODE;
        ops.open = kNodeOpen[n];
        ops.transfer = kNodeTransfer[n];
        // A device-node bus keeps no speed mode; the board's choice is recorded here only.
        int32_t id = I2C_RegisterBus(&ops, n == 0 ? I2C_SPEED_FAST : I2C_SPEED_STANDARD, nullptr);
        // Returning here leaves the registry initialised, so a later call answers 1 and does not
        // try again.
        if (id < 0) return id;
        busIds[n] = id;
    }
    int32_t registered[kBoardDeviceCount] = {};
    for (size_t i = 0; i < kBoardDeviceCount; ++i) {
        const BoardDevice& b = kBoardDevices[i];
        I2C_DeviceDesc d{};
        d.kind = b.kind;
        d.channel = b.channel;
        d.accessType = b.accessType;
        d.slaveAddress = b.slaveAddress;
        // registered maps a table index to the id that entry got. A muxRow therefore yields an id
        // only when it names an earlier entry; an entry not yet registered reads 0, which means no
        // multiplexer.
        d.muxDeviceId = b.muxRow >= 0 ? registered[b.muxRow] : 0;
        // At most I2C_NAME_SIZE - 1 bytes are copied into the zeroed descriptor, so a terminator
        // is always left for valid_name.
        strncpy(d.name, b.name, I2C_NAME_SIZE - 1);
        int32_t id = I2C_RegisterDevice(&d, busIds[b.bus]);
        registered[i] = id;
        // A failing device stops the loop with its code; the buses and devices registered before
        // it stay in the registry.
        if (id < 0) return id;
    }
    return 1;
}
