#include "support/dc_sandbox.h"

#include <cstdlib>
#include <filesystem>

#include "dc/dc_hotplug.h"
#include "support/sandbox.h"
#include "support/usbfs.h"

namespace qxtest {

void prepare_device_control(uint32_t umountAttempts, uint32_t umountIntervalMs) {
    const char usbfs[] = "/tmp/usbfs";
    install_shims();
    std::filesystem::create_directories(std::string(usbfs) + "/001");
    usbfs_add(usbfs, usb_root_hub("001/001"));
    setenv("USB_DEVFS_PATH", usbfs, 1);
    DC_HotplugSetUmountRetry(umountAttempts, umountIntervalMs);
}

}  // namespace qxtest
