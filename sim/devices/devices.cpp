#include "sim/devices/devices.h"

namespace qxsim {

// Longest match wins; add one row per device model.
const DeviceRoute kDeviceRoutes[] = {
    {"", false, nullptr},  // placeholder: keeps the table non-empty
};
const size_t kDeviceRouteCount = sizeof(kDeviceRoutes) / sizeof(kDeviceRoutes[0]);

}  // namespace qxsim
