// SPI bus and device manager: a registry of SPI masters (device nodes
// "/dev/spi0".."/dev/spi3" or bit-banged lines) and of the devices on them,
// with word-level access through the device's access mode. Entry points answer
// 1 (or a new id) on success and a small negative code on failure:
//   -1 bad argument or settings the master did not confirm, -2 no memory,
//   -3 table full / name not found, -4 not initialised, -5 no operation,
//   -6 master busy, -8 transfer failed, -9 master init failed,
//   -11 already initialised.
// Argument and state errors call t_Assert before they answer.
#pragma once

#include <stdint.h>

#include "osal/qx_osal.h"

#define SPI_REGISTRY_MAGIC 0xcb10faceu
#define SPI_NAME_SIZE 20

#define SPI_MASTER_BITBANG 1
#define SPI_MASTER_HARDWARE 2

typedef int32_t (*SPI_InitFn)(void);
typedef int32_t (*SPI_SetFn)(int32_t value);
typedef int32_t (*SPI_ChipSelectFn)(int32_t chipSelect, int32_t level);
typedef int32_t (*SPI_TransferFn)(int32_t chipSelect, const uint32_t* wwords, int32_t wcount,
                                  uint32_t* rwords, int32_t rcount);
typedef int32_t (*SPI_LineGetFn)(void);
typedef int32_t (*SPI_ExchangeFn)(int32_t chipSelect, const uint32_t* wwords, uint32_t* rwords,
                                  int32_t count);

// A bit-banged master keeps its line operations in the last three slots:
// sck_set (level) in setClock, mosi_set (value) in setWidth and miso_get in
// transfer.
typedef struct SPI_MasterOps {
    int32_t type;  // SPI_MASTER_BITBANG or SPI_MASTER_HARDWARE
    SPI_InitFn init;
    SPI_SetFn setMode;
    SPI_ChipSelectFn chipSelect;
    union {
        SPI_SetFn setClock;
        SPI_SetFn sck_set;
    };
    union {
        SPI_SetFn setWidth;
        SPI_SetFn mosi_set;
    };
    union {
        SPI_TransferFn transfer;
        SPI_LineGetFn miso_get;
    };
    SPI_ExchangeFn exchange;
} SPI_MasterOps;

typedef struct SPI_DeviceConfig {
    int32_t chipSelect;  // 0 or more
    int32_t accessMode;  // 0..2
    int32_t spiMode;     // 0..3: bit 1 clock polarity, bit 0 clock phase
    int32_t clock;       // kHz
    int32_t width;       // bits per word, 4..16
    char name[SPI_NAME_SIZE];
    uint32_t reserved;
} SPI_DeviceConfig;

// The operations of one access mode; an empty column answers -5.
typedef struct SPI_ModeOps {
    int32_t (*read8)(int32_t master, int32_t cs, uint32_t arg, uint8_t* out);
    int32_t (*read16)(int32_t master, int32_t cs, uint32_t arg, uint16_t* out);
    int32_t (*read32)(int32_t master, int32_t cs, uint32_t arg, uint32_t* out);
    int32_t (*readBlock)(int32_t master, int32_t cs, uint32_t arg, uint8_t* buf, int32_t len);
    int32_t (*write8)(int32_t master, int32_t cs, uint32_t arg, uint8_t value);
    int32_t (*write16)(int32_t master, int32_t cs, uint32_t arg, uint16_t value);
    int32_t (*write32)(int32_t master, int32_t cs, uint32_t arg, uint32_t value);
    int32_t (*writeBlock)(int32_t master, int32_t cs, uint32_t arg, const uint8_t* buf, int32_t len);
    int32_t (*exchange)(int32_t master, int32_t cs, const uint32_t* wwords, uint32_t* rwords, int32_t count);
    int32_t (*writeCmd)(int32_t master, int32_t cs, uint32_t cmd, int32_t address, const uint8_t* data,
                        int32_t len);
    int32_t (*readCmd)(int32_t master, int32_t cs, uint32_t cmd, int32_t address, uint8_t* buf, int32_t len);
} SPI_ModeOps;

extern const SPI_ModeOps SPI_ModeTable[3];

// Registry.
int32_t SPI_Init(int32_t masterCapacity, int32_t deviceCapacity);
int32_t SPI_RegisterMaster(const SPI_MasterOps* ops);
int32_t SPI_OpenDevice(const SPI_DeviceConfig* config, int32_t masterId, SPI_DeviceConfig* out);
int32_t SPI_FindDevice(const char* name);

// Board set-up: "/dev/spi1" and the serial flashes "M25P40a", "M25P40b", "M25P40c".
int32_t SPI_BoardInit(void);

// Access. lockFlag non-zero waits for the master; zero answers -6 when busy.
int32_t SPI_Read8(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint8_t* out);
int32_t SPI_Read16(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint16_t* out);
int32_t SPI_Read32(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint32_t* out);
int32_t SPI_ReadBlock(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint8_t* buf, int32_t len);
int32_t SPI_Write8(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint8_t value);
int32_t SPI_Write16(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint16_t value);
int32_t SPI_Write32(int32_t deviceId, uint32_t arg, int32_t lockFlag, uint32_t value);
int32_t SPI_WriteBlock(int32_t deviceId, uint32_t arg, int32_t lockFlag, const uint8_t* buf, int32_t len);
int32_t SPI_Exchange(int32_t deviceId, int32_t lockFlag, const uint32_t* wwords, uint32_t* rwords,
                     int32_t count);
int32_t SPI_WriteCmd(int32_t deviceId, uint32_t cmd, int32_t address, int32_t lockFlag, const uint8_t* data,
                     int32_t len);
int32_t SPI_ReadCmd(int32_t deviceId, uint32_t cmd, int32_t address, int32_t lockFlag, uint8_t* buf,
                    int32_t len);

// Transfer layer. Write words go out first, then the read words come in.
int32_t SPI_Transfer(int32_t masterId, int32_t cs, const uint32_t* wwords, int32_t wcount, uint32_t* rwords,
                     int32_t rcount);
int32_t SPI_BitBangExchange(int32_t masterId, int32_t cs, const uint32_t* wwords, uint32_t* rwords,
                            int32_t count);
// 1 when the master runs with the device's settings; -1 when the master did
// not confirm one of them (nothing is remembered then).
int32_t SPI_ApplyDeviceSettings(int32_t masterId, const SPI_DeviceConfig* config);
int32_t SPI_ChipSelect(int32_t masterId, int32_t cs);
int32_t SPI_ChipDeselect(int32_t masterId, int32_t cs);

// Device-node layer on bus numbers 0..3.
int32_t SPI_DevNodeOpen(int32_t bus);
int32_t SPI_DevNodeSetMode(int32_t bus, int32_t mode);
int32_t SPI_DevNodeSetClock(int32_t bus, int32_t clock);
int32_t SPI_DevNodeSetWidth(int32_t bus, int32_t width);
int32_t SPI_DevNodeChipSelect(int32_t bus, int32_t cs, int32_t level);
int32_t SPI_DevNodeTransfer(int32_t bus, int32_t cs, const uint32_t* wwords, int32_t wcount, uint32_t* rwords,
                            int32_t rcount);
int32_t SPI_DevNodeClose(int32_t bus);

#define SPI_NODE_BINDING(N)                                                                             \
    int32_t SPI_Spi##N##_Open(void);                                                                    \
    int32_t SPI_Spi##N##_SetMode(int32_t mode);                                                         \
    int32_t SPI_Spi##N##_ChipSelect(int32_t cs, int32_t level);                                         \
    int32_t SPI_Spi##N##_SetClock(int32_t clock);                                                       \
    int32_t SPI_Spi##N##_SetWidth(int32_t width);                                                       \
    int32_t SPI_Spi##N##_Transfer(int32_t cs, const uint32_t* wwords, int32_t wcount, uint32_t* rwords, \
                                  int32_t rcount);
SPI_NODE_BINDING(0)
SPI_NODE_BINDING(1)
SPI_NODE_BINDING(2)
SPI_NODE_BINDING(3)
#undef SPI_NODE_BINDING

// The operations of device node N (0..3) as a hardware master without an
// exchange operation; false for another N.
bool SPI_DevNodeMasterOps(int32_t bus, SPI_MasterOps* out);
