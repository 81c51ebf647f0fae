#include "sim/devices/devices.h"

namespace qxsim {

// Longest match wins. One row per device model; keep the rows apart.
const DeviceRoute kDeviceRoutes[] = {
    {"", false, nullptr},  // keeps the table non-empty

    // board timer
    {"/dev/pftimer", false, open_pftimer},
    {"/dev/QX_CC_SHM2", false, open_shm2_timer},

    // system manager
    {"/dev/bsm", false, open_system_manager},

    // console
    {"/dev/console", false, open_console},

    // NAND
    {"/dev/mtd", true, open_nand},
    {"/dev/mtd_qx", false, open_nand},

    // inter-CPU driver and shared-memory window
    {"/dev/QX_CC_ICC", false, open_icc_device},
    {"netlink:24", false, open_icc_netlink},
    {"/dev/QX_CC_SHM0", false, open_shm_window},
    {"/dev/QX_CC_SHM1", false, open_shm_window},

    // buses
    {"/dev/twsi", true, open_twsi},
    {"/dev/spi", true, open_spi},

    // SATA and optical drive
    {"/dev/satq44", false, open_sata},
    {"/dev/scd", true, open_drive},
    {"/dev/sr", true, open_drive},

};
const size_t kDeviceRouteCount = sizeof(kDeviceRoutes) / sizeof(kDeviceRoutes[0]);

}  // namespace qxsim
