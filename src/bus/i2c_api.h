// I2C bus and device manager: a registry of the board's I2C buses (device
// nodes "/dev/twsi0".."/dev/twsi3" or bit-banged lines) and of the devices on
// them, with register access by device id. Every entry point answers 1 (or the
// new id of a registration) on success and a small negative code on failure:
//   -1 bad argument, -3 no memory, -4 table full / name not found,
//   -5 not initialised, -6 no operation, -7 bus busy, -8 transfer failed,
//   -10 bus init/open failed, -12 multiplexer reports no channel,
//   -13 multiplexer reports an invalid pattern, -14 already initialised.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "osal/qx_osal.h"

#define I2C_REGISTRY_MAGIC 0x11c0faceu
#define I2C_NAME_SIZE 20

#define I2C_BUS_BITBANG 1
#define I2C_BUS_DEVNODE 2

#define I2C_SPEED_STANDARD 1
#define I2C_SPEED_FAST 2

#define I2C_KIND_MUX 0
#define I2C_KIND_DEVICE 1
#define I2C_ACCESS_MUX 100

typedef int32_t (*I2C_InitFn)(void);
typedef void (*I2C_LineFn)(void);
typedef int32_t (*I2C_LineGetFn)(void);
// (slave address, flag, write buffer, write length, read buffer, read length): 1 on success.
typedef int32_t (*I2C_TransferFn)(uint32_t slave, int32_t flag, const uint8_t* wbuf, int32_t wlen,
                                  uint8_t* rbuf, int32_t rlen);

typedef struct I2C_BusOps {
    int32_t kind;  // I2C_BUS_BITBANG or I2C_BUS_DEVNODE
    I2C_InitFn init;
    I2C_LineFn sda_high;
    I2C_LineFn sda_low;
    I2C_LineGetFn sda_get;
    I2C_LineFn sda_release;
    I2C_LineFn scl_high;
    I2C_LineFn scl_low;
    I2C_LineGetFn scl_get;
    I2C_InitFn open;
    I2C_TransferFn transfer;
} I2C_BusOps;

// Nanoseconds.
typedef struct I2C_Timing {
    int32_t startSetup;
    int32_t startHold;
    int32_t stopSetup;
    int32_t busFree;
    int32_t dataSetup;
    int32_t dataHold;
    int32_t clockLow;
    int32_t clockHigh;
    int32_t reserved;
} I2C_Timing;

// A bus row as I2C_GetBusInfo copies it (everything after the id but the mutex).
typedef struct I2C_BusInfo {
    int32_t speedMode;
    I2C_Timing timing;
    I2C_BusOps ops;
} I2C_BusInfo;

typedef struct I2C_DeviceDesc {
    int32_t kind;        // I2C_KIND_MUX or I2C_KIND_DEVICE
    int32_t channel;     // device: the multiplexer channel it needs; multiplexer: the channel it reports
    int32_t accessType;  // 0..5, or I2C_ACCESS_MUX
    uint32_t slaveAddress;
    int32_t muxDeviceId;  // 0 = none
    char name[I2C_NAME_SIZE];
    uint32_t reserved;
} I2C_DeviceDesc;

typedef struct I2C_DeviceRow {
    int32_t id;
    int32_t busId;
    I2C_DeviceDesc desc;
} I2C_DeviceRow;

// One row per access type; each operation takes (bus id, slave address,
// register, ...) and answers 1, or -8 when a transfer failed.
typedef struct I2C_AccessOps {
    int32_t (*read8)(int32_t bus, uint32_t slave, uint32_t reg, uint8_t* out);
    int32_t (*read16)(int32_t bus, uint32_t slave, uint32_t reg, uint16_t* out);
    int32_t (*read32)(int32_t bus, uint32_t slave, uint32_t reg, uint32_t* out);
    int32_t (*readBlock)(int32_t bus, uint32_t slave, uint32_t reg, uint8_t* buf, int32_t len);
    int32_t (*write8)(int32_t bus, uint32_t slave, uint32_t reg, uint8_t value);
    int32_t (*write16)(int32_t bus, uint32_t slave, uint32_t reg, uint16_t value);
    int32_t (*write32)(int32_t bus, uint32_t slave, uint32_t reg, uint32_t value);
    int32_t (*writeBlock)(int32_t bus, uint32_t slave, uint32_t reg, const uint8_t* buf, int32_t len);
} I2C_AccessOps;

typedef struct I2C_MuxOps {
    int32_t (*getChannel)(int32_t bus, uint32_t slave);
    int32_t (*setChannel)(int32_t bus, uint32_t slave, int32_t channel);
} I2C_MuxOps;

extern const I2C_AccessOps I2C_AccessTable[6];
extern const I2C_MuxOps I2C_MuxTable[1];
extern const I2C_Timing I2C_DefaultTiming[2];  // speed modes 1 and 2

// Registry.
int32_t I2C_Init(int32_t busCapacity, int32_t deviceCapacity);
int32_t I2C_RegisterBus(const I2C_BusOps* ops, int32_t speedMode, const I2C_Timing* timing);
int32_t I2C_RegisterDevice(const I2C_DeviceDesc* desc, int32_t busId);
int32_t I2C_FindDeviceByName(const char* name);
int32_t I2C_GetBusInfo(int32_t busId, I2C_BusInfo* out);

// Board set-up: "/dev/twsi0" and the board's devices "THS8200a", "CS4382Aa"
// and "CS4392a". A second call answers 1 and registers nothing.
int32_t I2C_BoardSetup(void);

// Register access. lockFlag non-zero waits for the bus; zero answers -7 when busy.
int32_t I2C_Read8(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint8_t* out);
int32_t I2C_Read16(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint16_t* out);
int32_t I2C_Read32(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint32_t* out);
int32_t I2C_ReadBlock(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint8_t* buf, int32_t len);
int32_t I2C_Write8(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint8_t value);
int32_t I2C_Write16(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint16_t value);
int32_t I2C_Write32(int32_t deviceId, uint32_t reg, int32_t lockFlag, uint32_t value);
int32_t I2C_WriteBlock(int32_t deviceId, uint32_t reg, int32_t lockFlag, const uint8_t* buf, int32_t len);

// One combined write-then-read transfer on a device-node bus.
int32_t I2C_BusTransfer(int32_t busId, uint32_t slave, int32_t flag, const uint8_t* wbuf, int32_t wlen,
                        uint8_t* rbuf, int32_t rlen);
int32_t I2C_NotSupported(void);

// Channel multiplexer.
int32_t I2C_SelectMuxChannel(int32_t muxDeviceId, int32_t channel);
int32_t I2C_Mux_GetChannel(int32_t busId, uint32_t slave);
int32_t I2C_Mux_SetChannel(int32_t busId, uint32_t slave, int32_t channel);

// Device-node layer, bus numbers 0..3.
int32_t I2C_TwsiOpen(int32_t bus);
int32_t I2C_TwsiTransfer(int32_t bus, uint32_t slave, int32_t flag, const uint8_t* wbuf, int32_t wlen,
                         uint8_t* rbuf, int32_t rlen);
int32_t I2C_TwsiClose(int32_t bus);

#define I2C_TWSI_BINDING(N)                                                                         \
    int32_t I2C_Twsi##N##_Open(void);                                                               \
    int32_t I2C_Twsi##N##_Transfer(uint32_t slave, int32_t flag, const uint8_t* wbuf, int32_t wlen, \
                                   uint8_t* rbuf, int32_t rlen);
I2C_TWSI_BINDING(0)
I2C_TWSI_BINDING(1)
I2C_TWSI_BINDING(2)
I2C_TWSI_BINDING(3)
#undef I2C_TWSI_BINDING

// Bit-bang primitives on a bit-banged bus id. Each answers -1 for a bus id that
// is not a registered bit-banged bus.
int32_t I2C_BB_Start(int32_t busId);
int32_t I2C_BB_Stop(int32_t busId);
int32_t I2C_BB_ReadAck(int32_t busId);  // the acknowledge level, 0 = acknowledged
int32_t I2C_BB_WriteAck(int32_t busId, int32_t notAck);
int32_t I2C_BB_ReadByte(int32_t busId, uint8_t* out);
int32_t I2C_BB_WriteByte(int32_t busId, uint8_t byte);
void I2C_BB_Delay(int32_t nanoseconds);
