// Inside of the SPI manager, shared by its modules and its tests.
#pragma once

#include "bus/spi_api.h"

namespace qx::spi {

struct MasterRow {
    int32_t id;
    // The settings last programmed (-1: unknown); guarded by the mutex.
    int32_t chipSelect;
    int32_t mode;
    int32_t clock;
    int32_t width;
    SPI_MasterOps ops;
    QX_OSAL_Mutex mutex;
};

// The row of a registered master, or null.
MasterRow* master_row(int32_t masterId);

// Half-period sleeps of the bit-banged master. Tests count them instead of
// sleeping; null restores QX_OSAL_NanoSleep.
using SleepHook = void (*)(int32_t nanoseconds);
void set_sleep_hook(SleepHook hook);
void half_period_sleep(int32_t nanoseconds);

// Tests: forget every row, close the device nodes and clear the magic.
void reset_registry();
void close_all_nodes();

}  // namespace qx::spi
