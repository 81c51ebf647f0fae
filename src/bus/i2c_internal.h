// Inside of the I2C manager, shared by its modules and its tests.
#pragma once

#include "bus/i2c_api.h"

namespace qx::i2c {

struct BusRow {
    int32_t id;
    int32_t speedMode;
    I2C_Timing timing;
    I2C_BusOps ops;
    QX_OSAL_Mutex mutex;
};

// The row of a registered bus, or null.
const BusRow* bus_row(int32_t busId);

// Tests: forget every row, close the device nodes and clear the magic, as at
// process start.
void reset_registry();
void close_all_nodes();

}  // namespace qx::i2c
